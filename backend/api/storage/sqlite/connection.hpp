#pragma once
// One SQLite connection to the database file, set up the way every connection of this process is.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "storage/database.hpp"

namespace vemra::storage::sqlite {

struct CloseConnection {
  void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using ConnectionHandle = std::unique_ptr<sqlite3, CloseConnection>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

class Connection {
 public:
  // Opens the file read-write (created when missing), then sets busy_timeout 5000, locking_mode
  // NORMAL and synchronous NORMAL, in that order. A connection is only ever used by one thread at a
  // time (the writer's, or the reader's that leased it), so SQLite's own per-call mutex is left
  // out ("multi-thread" mode): the file and every setting it sees are the same.
  static DbResult<std::unique_ptr<Connection>> open(const std::string& file);

  // A prepared statement for `sql`, kept for reuse; reset and with its parameters bound. The texts
  // of `params` are not copied: they must outlive the statement's use, until it is released.
  DbResult<sqlite3_stmt*> prepare(std::string_view sql, const ParamList& params);
  // Runs a statement to its end.
  DbResult<void> run(std::string_view sql, const ParamList& params = {});
  DbError error() const;
  // Whether a statement that finds the file locked by another connection waits (the busy time-out
  // every connection has) or fails at once with SQLITE_BUSY, for a read that can go elsewhere.
  void wait_when_busy(bool wait);
  sqlite3* handle() const { return handle_.get(); }

 private:
  explicit Connection(ConnectionHandle handle) : handle_(std::move(handle)) {}
  ConnectionHandle handle_;
  // Statements by their text, found without making a string of it each time.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Destroyed before the connection handle: members go in reverse order.
  std::unordered_map<std::string, StatementHandle, TextHash, std::equal_to<>> statements_;
};

// Leaves a statement ready for its next use, so it holds no lock in between.
void release_statement(sqlite3_stmt* statement);

}  // namespace vemra::storage::sqlite
