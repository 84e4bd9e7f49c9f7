#include "storage/sqlite/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace vemra::storage::sqlite {

namespace {

constexpr int busy_timeout_ms = 5000;  // another process holding the file is waited for this long

std::string system_reason(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return text;
}

DbError error_of(sqlite3* handle) {
  return {sqlite3_errmsg(handle), sqlite3_extended_errcode(handle)};
}

// The file holds password hashes: a new one is readable by its owner only (SQLite's journal takes
// the file's mode). An existing file keeps its mode, and where the file cannot be made here SQLite
// meets the same failure and reports it in its own words.
void create_owner_only(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) ::close(fd);
}

}  // namespace

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& file) {
  if (sqlite3_threadsafe() == 0) return fail(DbError{"sqlite library was not compiled for thread-safe operation", 0});
  create_owner_only(file);

  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open_v2 allocates a handle even when it fails; own it before looking at the code.
  ConnectionHandle handle(raw);
  if (opened != SQLITE_OK) {
    if (!handle) return fail(DbError{sqlite3_errstr(opened), opened});
    DbError error = error_of(handle.get());
    if (const int errno_value = sqlite3_system_errno(handle.get()); errno_value != 0)
      error.message += ": " + system_reason(errno_value);
    return fail(std::move(error));
  }
  sqlite3_extended_result_codes(handle.get(), 1);

  std::unique_ptr<Connection> connection(new Connection(std::move(handle)));
  if (sqlite3_busy_timeout(connection->handle(), busy_timeout_ms) != SQLITE_OK) return fail(connection->error());
  for (const char* pragma : {"PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"}) {
    if (auto set = connection->run(pragma); !set) return fail(set.error());
  }
  return connection;
}

DbError Connection::error() const { return error_of(handle_.get()); }

void Connection::wait_when_busy(bool wait) { sqlite3_busy_timeout(handle_.get(), wait ? busy_timeout_ms : 0); }

DbResult<sqlite3_stmt*> Connection::prepare(std::string_view sql, const ParamList& params) {
  auto found = statements_.find(sql);
  sqlite3_stmt* statement = nullptr;
  if (found != statements_.end()) {
    statement = found->second.get();
  } else {
    const int prepared = sqlite3_prepare_v3(handle_.get(), sql.data(), static_cast<int>(sql.size()),
                                            SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    StatementHandle owned(statement);
    if (prepared != SQLITE_OK) return fail(error());
    statements_.emplace(std::string(sql), std::move(owned));
  }

  int index = 1;
  for (const Param& param : params) {
    int bound = SQLITE_OK;
    if (const auto* text = std::get_if<std::string_view>(&param)) {
      // A zero-length text stays TEXT, never NULL: give SQLite a non-null pointer.
      bound = sqlite3_bind_text64(statement, index, text->empty() ? "" : text->data(), text->size(),
                                  SQLITE_STATIC, SQLITE_UTF8);
    } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
      bound = sqlite3_bind_int64(statement, index, *integer);
    } else {
      bound = sqlite3_bind_double(statement, index, std::get<double>(param));
    }
    if (bound != SQLITE_OK) {
      DbError failed = error();
      release_statement(statement);
      return fail(std::move(failed));
    }
    ++index;
  }
  return statement;
}

DbResult<void> Connection::run(std::string_view sql, const ParamList& params) {
  auto prepared = prepare(sql, params);
  if (!prepared) return fail(prepared.error());
  sqlite3_stmt* statement = *prepared;
  int stepped;
  do {
    stepped = sqlite3_step(statement);
  } while (stepped == SQLITE_ROW);
  DbResult<void> outcome;
  if (stepped != SQLITE_DONE) outcome = fail(error());
  release_statement(statement);
  return outcome;
}

void release_statement(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

}  // namespace vemra::storage::sqlite
