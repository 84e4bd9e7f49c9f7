/*
 * Gives a test a working storage::db on SQLite or PostgreSQL and reads the stored rows back in one
 * common form. On SQLite the work goes to a TempDatabase; on PostgreSQL the constructor creates a
 * database, builds its tables and puts a PgDatabase into the global storage::db, which the
 * destructor puts back. Reading and running SQL bypass storage::db: each call opens a libpq
 * connection of its own, and stored_value turns each cell into a SQLite-like type and text. Since
 * the global is saved and restored, nested PostgreSQL objects must end in the reverse order of
 * their construction.
 */
#include "support/engine_database.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "storage/database.hpp"
#include "storage/postgres/pg_database.hpp"
#include "storage/postgres/pg_rows.hpp"
#include "storage/postgres/pg_schema.hpp"
#include "storage/postgres/real_affinity.hpp"
#include "support/postgres_server.hpp"

namespace vemra::testing {

namespace {


struct ClosePg {
  void operator()(PGconn* c) const { PQfinish(c); }
  void operator()(PGresult* r) const { PQclear(r); }
};

// PQconnectdb can return an object for a failed connection too, so it is owned before its status
// is tested and is freed when this throws.
std::unique_ptr<PGconn, ClosePg> connect(const std::string& url) {
  std::unique_ptr<PGconn, ClosePg> connection(PQconnectdb(url.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(connection.get()));
  return connection;
}

// Each call is a session of its own: settings and temporary tables are gone by the next one. The
// result stays readable after the connection closes. Several statements in `sql` run as one
// transaction unless they contain transaction commands, and only the last result comes back.
std::unique_ptr<PGresult, ClosePg> run(const std::string& url, const std::string& sql) {
  auto connection = connect(url);
  std::unique_ptr<PGresult, ClosePg> result(PQexec(connection.get(), sql.c_str()));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    throw std::runtime_error(PQresultErrorMessage(result.get()));
  return result;
}

// A double as SQLite gives it as text, by SQLite's own printf.
std::string sqlite_real_text(double value) {
  if (std::isnan(value)) return "";
  return storage::pg::sqlite_real_text(value);
}

// PostgreSQL's built-in types have fixed type numbers, so no catalogue lookup is needed.
constexpr Oid bool_oid = 16, int8_oid = 20, int2_oid = 21, int4_oid = 23, float4_oid = 700, float8_oid = 701,
              numeric_oid = 1700, jsonb_oid = 3802;

StoredValue stored_value(const PGresult* result, int row, int column) {
  using Type = StoredValue::Type;
  // Tested first because PQgetvalue gives an empty string for NULL, which would otherwise read as
  // empty text.
  if (PQgetisnull(result, row, column)) return {Type::null, ""};
  const std::string text(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
  switch (PQftype(result, column)) {
    case bool_oid:
      return {Type::integer, text == "t" ? "1" : "0"};
    case int8_oid:
    case int2_oid:
    case int4_oid:
      return {Type::integer, text};
    case float4_oid:
    case float8_oid:
    case numeric_oid:
      // Going through a double drops differences in spelling: a numeric 2.50 and a double
      // precision 2.5 both become 2.5 before they are formatted.
      return {Type::real, sqlite_real_text(std::strtod(text.c_str(), nullptr))};
    case jsonb_oid:
      if (auto held = storage::pg::json_string_value(text)) return {Type::text, std::move(*held)};
      return {Type::real, sqlite_real_text(std::strtod(text.c_str(), nullptr))};
    default:
      return {Type::text, text};
  }
}

}  // namespace

std::string engine_name(Engine engine) { return engine == Engine::sqlite ? "SQLite" : "PostgreSQL"; }

EngineDatabase::EngineDatabase(Engine engine, const std::string& postgres_made_before) : engine_(engine) {
  if (engine == Engine::sqlite) {
    sqlite_ = std::make_unique<TempDatabase>();
    return;
  }
  // The process id keeps test programs apart and the counter keeps objects within one apart, as in
  // engine_4711_1 and engine_4711_2.
  static std::atomic<int> databases{0};
  const std::string name = "engine_" + std::to_string(::getpid()) + "_" + std::to_string(++databases);
  url_ = shared_postgres_server().create_database(name);
  if (!postgres_made_before.empty()) run(url_, postgres_made_before);
  if (auto created = storage::pg::create_pg_tables(url_, [] {}); !created)
    throw std::runtime_error("cannot create the tables: " + created.error().message);
  // Saved only after the steps above have succeeded: a constructor that throws gets no destructor
  // call, so storage::db must still be untouched then.
  previous_ = storage::db;
  auto* database = new storage::pg::PgDatabase(url_);
  postgres_ = database;
  storage::db = database;
}

EngineDatabase::~EngineDatabase() {
  if (!postgres_) return;
  // The global is switched back before the delete, so it never points at a destroyed database.
  storage::db = static_cast<storage::Database*>(previous_);
  delete static_cast<storage::pg::PgDatabase*>(postgres_);
}

std::vector<StoredRow> EngineDatabase::rows(const std::string& sql) const {
  if (sqlite_) return sqlite_->rows(sql);
  const auto result = run(url_, sql);
  std::vector<StoredRow> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    StoredRow row;
    for (int c = 0; c < PQnfields(result.get()); ++c) row.push_back(stored_value(result.get(), r, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

void EngineDatabase::exec(const std::string& sql) const {
  if (sqlite_) return sqlite_->exec(sql);
  run(url_, sql);
}

// `condition` and `message` are pasted into the SQL as they are, so they must be valid there on
// the engine in use.
void EngineDatabase::refuse_inserts(const std::string& table, const std::string& condition,
                                    const std::string& message) const {
  const std::string name = "refuse_" + table;
  if (sqlite_)
    return exec("CREATE TRIGGER " + name + " BEFORE INSERT ON " + table + " WHEN " + condition +
                " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
  // RETURN NEW lets the other rows through; a BEFORE trigger that returned NULL would silently
  // drop them.
  exec("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF " + condition +
       " THEN RAISE EXCEPTION '" + message + "'; END IF; RETURN NEW; END$$; CREATE TRIGGER " + name +
       " BEFORE INSERT ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + name + "()");
}

void EngineDatabase::allow_inserts(const std::string& table) const {
  const std::string name = "refuse_" + table;
  exec(sqlite_ ? "DROP TRIGGER " + name : "DROP TRIGGER " + name + " ON " + table);
}

}  // namespace vemra::testing
