/*
 * Puts a fresh database behind the global storage::db for as long as the object lives. The
 * constructor remembers the old pointer, installs a new engine and creates the tables through it;
 * the destructor undoes this. rows() and exec() open a separate connection for each call, so they
 * see only what the engine has committed. Objects that overlap must end in reverse order, or the
 * wrong pointer is put back.
 */
#include "support/temp_database.hpp"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "frame/base/wait.hpp"
#include "storage/sqlite/sqlite_database.hpp"
#include "storage/sqlite/schema.hpp"

namespace vemra::testing {

namespace {
struct CloseDb {
  void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

DbHandle open(const std::string& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  DbHandle handle(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + file);
  // Waits up to 5000 ms for a lock the engine holds instead of failing at once.
  sqlite3_busy_timeout(raw, 5000);
  return handle;
}
}  // namespace

TempDatabase::TempDatabase() {
  previous_ = storage::db;
  auto* database = new storage::sqlite::SqliteDatabase(file());
  database_ = database;
  storage::db = database;
  for (std::string_view statement : storage::sqlite::table_statements) {
    auto created = wait_for(database->execute(statement));
    if (!created) throw std::runtime_error("cannot create table: " + created.error().message);
  }
}

TempDatabase::~TempDatabase() {
  // Put back before the delete, so storage::db never points to a destroyed engine. The directory
  // is removed after this body, when the engine is gone.
  storage::db = static_cast<storage::Database*>(previous_);
  delete static_cast<storage::Database*>(database_);
}

std::vector<StoredRow> TempDatabase::rows(const std::string& sql) const {
  DbHandle handle = open(file());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(handle.get()));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  std::vector<StoredRow> result;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    StoredRow row;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      // Read before the text, because sqlite3_column_text may convert the value and leave its type
      // undefined. The enum's numbers are SQLite's own codes, so the integer 42 becomes type
      // integer with text "42".
      const auto type = static_cast<StoredValue::Type>(sqlite3_column_type(raw, i));
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      // NULL and an empty string both give empty text; only the type tells them apart.
      row.push_back({type, text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, i))) : ""});
    }
    result.push_back(std::move(row));
  }
  return result;
}

void TempDatabase::exec(const std::string& sql) const {
  DbHandle handle = open(file());
  char* message = nullptr;
  if (sqlite3_exec(handle.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "error";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

}  // namespace vemra::testing
