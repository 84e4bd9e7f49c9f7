/*
 * Gives a test its own SQLite connection, which lasts as long as the object, so a transaction
 * begun in one call stays open for the next. exec() hands a failure back as text, while rows()
 * throws it and scalar() builds on rows().
 */
#include "support/sqlite_file.hpp"

#include <stdexcept>

namespace vemra::testing {

namespace {
// As long as the server waits for a lock: the test's own statements meet the server's commits.
constexpr int busy_timeout_ms = 5000;
}  // namespace

SqliteFile::SqliteFile(const std::string& path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Taken over before the check, because SQLite can return a handle even when opening fails, and
  // it still has to be closed.
  handle_.reset(raw);
  if (opened != SQLITE_OK) throw std::runtime_error("cannot open " + path + ": " + sqlite3_errstr(opened));
  sqlite3_busy_timeout(raw, busy_timeout_ms);
}

std::optional<std::string> SqliteFile::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle_.get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  // SQLite allocated the message, so it is copied before being freed.
  std::string text = message ? message : sqlite3_errmsg(handle_.get());
  sqlite3_free(message);
  return text;
}

std::vector<std::vector<std::string>> SqliteFile::rows(const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(handle_.get(), sql.c_str(), -1, &raw, nullptr);
  // Finalizes the statement on every way out, including the throws; after a failed prepare the
  // pointer is null, which sqlite3_finalize accepts.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (prepared != SQLITE_OK) throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_.get()));
  std::vector<std::vector<std::string>> result;
  int stepped;
  while ((stepped = sqlite3_step(raw)) == SQLITE_ROW) {
    std::vector<std::string>& row = result.emplace_back();
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      // The length is asked for after the text, as the conversion to text can change it. Using it
      // keeps zero bytes inside a value.
      row.emplace_back(text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, i))) : "<null>");
    }
  }
  // The loop also stops on an error, such as a lock not obtained in time; rows read so far are
  // then dropped.
  if (stepped != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_.get()));
  return result;
}

std::string SqliteFile::scalar(const std::string& sql) {
  const auto found = rows(sql);
  if (found.empty() || found.front().empty()) throw std::runtime_error(sql + ": no row");
  return found.front().front();
}

}  // namespace vemra::testing
