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

#include "frame/base/result.hpp"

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

 private:
  void* statement_;
};

class WriteScope;

struct WriterFault {
  std::size_t statement = 0;  // 1: the first statement of the next batch fails; 0: none
  bool rolls_back = false;    // SQLite has rolled the transaction back, as after a full disk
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
  // Runs a query and gives its cursor. A thread that holds a cursor must not write until the cursor
  // is gone: the write's commit would wait for the cursor's read turn (debug builds assert it).
  DbResult<Cursor> query(std::string_view sql, Params params = {});

  // Test seam: the writer connection's statements (BEGIN, SAVEPOINT, a unit's statements, RELEASE,
  // ROLLBACK TO, COMMIT), counted from the next batch on, fail at the n-th, as a failing disk would.
  void fail_writer_statement(WriterFault fault);
  // Units queued for the writer and not yet taken into a batch.
  std::size_t units_waiting() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Statements of one unit of work, run on the writer connection inside the unit's own savepoint.
class WriteScope {
 public:
  explicit WriteScope(Database::State& state) : state_(state) {}
  DbResult<void> execute(std::string_view sql, Params params = {});

 private:
  Database::State& state_;
};

// The process-wide handle, set by initDB.
extern Database* db;

}  // namespace vemra::storage
