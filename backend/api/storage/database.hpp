#pragma once
// The shared database handle: every write goes through one writer path that commits concurrent
// units of work together; reads run on pooled connections of their own.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "frame/result.hpp"

namespace vemra::storage {

struct DbError {
  std::string message;  // SQLite's own text, with the system's reason for a failed open
  int code = 0;         // SQLite's extended result code
};

template <class T>
using DbResult = Result<T, DbError>;

// A statement parameter: text is bound as TEXT (never NULL), integers as INTEGER, doubles as REAL.
using Param = std::variant<std::string_view, std::int64_t, double>;
using Params = std::initializer_list<Param>;

// The current row of a query; valid until the cursor moves.
class Row {
 public:
  explicit Row(void* statement) : statement_(statement) {}
  // Fails when the column holds no value of that kind (NULL, or text that is no integer).
  DbResult<std::int64_t> integer(int column) const;
  DbResult<double> real(int column) const;
  DbResult<std::string> text(int column) const;
  // SQLite's storage class of the column: 1 integer, 2 float, 3 text, 4 blob, 5 null.
  int type(int column) const;

 private:
  void* statement_;
};

class Connection;

// Statements of one unit of work, run on the writer connection inside the unit's own savepoint.
class WriteScope {
 public:
  explicit WriteScope(Connection& connection) : connection_(connection) {}
  DbResult<void> execute(std::string_view sql, Params params = {});

 private:
  Connection& connection_;
};

// A unit of work: all its statements are kept, or none is.
using WriteUnit = std::function<DbResult<void>(WriteScope&)>;

// A query's rows; holds a reader connection until it is destroyed.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();
  // True when a row is available; false at the end of the rows.
  DbResult<bool> next();
  Row row() const;

 private:
  friend class Database;
  struct Lease;
  explicit Cursor(std::unique_ptr<Lease> lease);
  std::unique_ptr<Lease> lease_;
};

class Database {
 public:
  // Prepares the handle; touches no file. Connections open on demand.
  explicit Database(std::string file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One statement as a unit of its own on the writer path. Returns once its commit has returned.
  DbResult<void> execute(std::string_view sql, Params params = {});
  // Several statements as one unit, kept whole or not at all. Returns once its commit has returned;
  // a failing commit fails the unit with the commit's error.
  DbResult<void> write(WriteUnit unit);

  // Runs a query and calls `read` with its first row. False when there is no row.
  DbResult<bool> query_one(std::string_view sql, Params params,
                           const std::function<DbResult<void>(const Row&)>& read);
  // Runs a query and gives its cursor.
  DbResult<Cursor> query(std::string_view sql, Params params = {});

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The process-wide handle, set by initDB.
extern Database* db;

}  // namespace vemra::storage
