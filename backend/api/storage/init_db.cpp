#include "storage/init_db.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "frame/base/console.hpp"
#include "frame/base/log.hpp"
#include "frame/base/test_setting.hpp"
#include "storage/postgres/pg_conninfo.hpp"
#include "storage/postgres/pg_database.hpp"
#include "storage/postgres/pg_limits.hpp"
#include "storage/postgres/pg_schema.hpp"
#include "storage/ready_line.hpp"
#include "storage/sqlite/schema.hpp"
#include "storage/sqlite/sqlite_database.hpp"

namespace vemra::storage {

namespace {

void init_sqlite() {
  // Preparing the handle opens no file; the first table creation does.
  try {
    db = new sqlite::SqliteDatabase(std::string(sqlite::dbFile));
  } catch (const std::exception& e) {
    frame::fatal("Ошибка подключения к базе данных:", DbError{e.what(), 0});
  }
  for (std::string_view statement : sqlite::table_statements) sqlite::create_table(statement);
  frame::console_line_now(ready_line);
}

// For the tests only: VEMRA_TEST_CONNECTION_WAIT_MS shortens the wait for a pooled connection
// (never lengthens it), so that a queue behind a stalled pool runs out in a test's time.
std::chrono::milliseconds connection_wait() {
  const auto wait = frame::test_milliseconds("VEMRA_TEST_CONNECTION_WAIT_MS", pg::connection_wait_limit);
  if (wait <= std::chrono::milliseconds(0)) return pg::connection_wait_limit;
  return std::min(wait, pg::connection_wait_limit);
}

void init_postgres(const std::string& url) {
  // A string libpq cannot read is a database layer that cannot be set up at all; so is one whose
  // options would lift the limits that keep every request answered before a balancer gives up.
  auto parsed = pg::parse_conninfo(url);
  if (!parsed) frame::fatal("Ошибка подключения к базе данных:", DbError{parsed.error().message, 0});
  if (auto limits = pg::check_session_limits(*parsed); !limits)
    frame::fatal("Ошибка подключения к базе данных:", DbError{limits.error().message, 0});
  // As with the SQLite file, a server that cannot be reached surfaces at the first table.
  if (auto created = pg::create_pg_tables(url, [] { frame::console_line_now(ready_line); }); !created)
    frame::fatal("Ошибка при создании таблицы:", DbError{created.error().message, 0});
  db = new pg::PgDatabase(url, pg::max_pg_connections, connection_wait());
  frame::console_line_now(ready_line);
}

}  // namespace

void closeDB() {
  delete db;
  db = nullptr;
}

// The engine named by the setting, else SQLite; an engine of its own is one more line here.
void initDB() {
  const char* url = std::getenv(std::string(database_url_setting).c_str());
  if (url && *url) return init_postgres(url);
  init_sqlite();
}

}  // namespace vemra::storage
