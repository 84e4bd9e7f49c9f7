#pragma once
// The shared database handle `db`: statements with positional `?` parameters, units of work kept
// whole or not at all, and queries whose rows are read where the engine reads them. Every call is
// a wait that holds no thread; the engine behind `db` is chosen at start-up (init_db.hpp), and
// each engine lives in a folder of its own beside this file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/base/result.hpp"
#include "frame/base/task.hpp"

namespace vemra::storage {

struct DbError {
  std::string message;  // the engine's own text, with the system's reason for a failed open
  int code = 0;         // the engine's own code for it
};

template <class T>
using DbResult = Result<T, DbError>;

// A statement parameter: text is bound as text (never NULL), integers as 64-bit integers, doubles
// as 64-bit floating-point numbers.
using Param = std::variant<std::string_view, std::int64_t, double>;
using Params = std::initializer_list<Param>;
// Parameters kept for a statement that runs later; the texts they view stay the caller's.
using ParamList = std::vector<Param>;

// The parameters of a statement, for callers that wait for it: `db->execute(sql, params(email, hash))`.
// (A braced list written inside a co_await expression is not something every compiler gets right.)
template <class... Values>
ParamList params(const Values&... values) {
  return ParamList{Param(values)...};
}

// The current row of a query, as the engine holds it; valid until the cursor moves.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual DbResult<std::int64_t> integer(int column) const = 0;
  virtual DbResult<double> real(int column) const = 0;
  virtual DbResult<std::string> text(int column) const = 0;
};

class Row {
 public:
  explicit Row(const RowSource& source) : source_(&source) {}
  // Fails when the column holds no value of that kind (NULL, or text that is no integer).
  DbResult<std::int64_t> integer(int column) const { return source_->integer(column); }
  DbResult<double> real(int column) const { return source_->real(column); }
  DbResult<std::string> text(int column) const { return source_->text(column); }

 private:
  const RowSource* source_;
};

// A query's rows, stepped one at a time.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // True when a row is available; false at the end of the rows.
  virtual DbResult<bool> next() = 0;
  virtual Row row() const = 0;
};

// Reads a query's rows. It runs while the engine holds the query's connection, on the caller's
// thread or the engine's, and cannot wait for anything: so no cursor is ever held across a write.
// An engine may start it again elsewhere when its first step cannot go on where it began (SQLite,
// for a file locked by another process): a reader does nothing lasting before its first row.
using RowReader = std::function<DbResult<void>(Cursor&)>;

// The row an INSERT writes, by a unique key among its parameters: the table, the key's column and
// the place of its value in the statement's parameters. An engine that must find out afterwards
// whether a unit was kept (its connection broke during the commit) looks for this row.
struct InsertedRow {
  std::string_view table;
  std::string_view key_column;
  std::size_t key_param = 0;
};

// One statement of a unit of work with its parameters, and the row it inserts where it names one.
// The texts they view stay the caller's until the unit has ended.
struct Statement {
  std::string_view sql;
  ParamList params;
  std::optional<InsertedRow> inserts = std::nullopt;
};

// A unit of work: its statements run in this order inside one transaction, up to the first that
// fails; all of them are kept, or none is. A unit is a list and not code, so nothing in it can wait
// for anything but its own statements: an engine may run it at once on a thread of its own, or
// await each statement, and the unit means the same on both.
using WriteUnit = std::vector<Statement>;

// Why a unit left nothing: the statement of the unit that failed, by its place in the list, or none
// when the unit failed around its statements (its transaction could not begin or commit, or was
// lost with another unit's); and the engine's error.
struct UnitError {
  std::optional<std::size_t> statement;
  DbError error;
};
using UnitResult = Result<void, UnitError>;

class Database {
 public:
  virtual ~Database() = default;

  // One statement as a unit of its own. Ends once its commit has returned.
  Task<DbResult<void>> execute(std::string_view sql, ParamList list = {}) { return run_statement(sql, std::move(list)); }
  Task<DbResult<void>> execute(std::string_view sql, Params list) { return run_statement(sql, ParamList(list)); }
  // The same for a statement that names the row it inserts.
  Task<DbResult<void>> execute(Statement statement);
  // Several statements as one unit, kept whole or not at all. Ends once its commit has returned; a
  // failing commit fails the unit with the commit's error, naming no statement.
  virtual Task<UnitResult> write(WriteUnit unit) = 0;

  // Runs a query and has `read` step its rows. The awaiting coroutine may go on on the thread that
  // read them.
  Task<DbResult<void>> query(std::string_view sql, ParamList list, RowReader read) {
    return run_query(sql, std::move(list), std::move(read));
  }
  Task<DbResult<void>> query(std::string_view sql, Params list, RowReader read) {
    return run_query(sql, ParamList(list), std::move(read));
  }
  // Runs a query and calls `read` with its first row. False when there is no row.
  Task<DbResult<bool>> query_one(std::string_view sql, ParamList list, std::function<DbResult<void>(const Row&)> read) {
    return first_row(sql, std::move(list), std::move(read));
  }
  Task<DbResult<bool>> query_one(std::string_view sql, Params list, std::function<DbResult<void>(const Row&)> read) {
    return first_row(sql, ParamList(list), std::move(read));
  }

  // For a process about to end with requests still in flight: waits until what the engine does on
  // threads of its own has reached a point where it may be cut (the SQLite writer's batch is
  // committed or rolled back) and begins nothing more there. Units given later never end.
  virtual void settle() {}

  // Whether the engine reaches its data now: what a readiness check asks. By default a row of a
  // table, since SQLite answers a bare "SELECT 1" without touching the file, even while another
  // process holds it locked.
  virtual Task<DbResult<void>> reach();

 protected:
  virtual Task<DbResult<void>> run_statement(std::string_view sql, ParamList params);
  virtual Task<DbResult<void>> run_query(std::string_view sql, ParamList params, RowReader read) = 0;

 private:
  Task<DbResult<bool>> first_row(std::string_view sql, ParamList params, std::function<DbResult<void>(const Row&)> read);
};

// The process-wide handle, set by initDB.
extern Database* db;

}  // namespace vemra::storage
