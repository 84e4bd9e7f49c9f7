#pragma once
// `db` on one SQLite file. Every write goes to one writer thread that commits the units gathered
// while the previous commit ran in one transaction, each inside its own savepoint; reads run on a
// fixed pool of reader threads with pooled connections. Callers wait for either without a thread.
#include <cstddef>
#include <memory>
#include <string>

#include "storage/database.hpp"

namespace vemra::storage::sqlite {

struct WriterFault {
  std::size_t statement = 0;  // 1: the first statement of the next batch fails; 0: none
  bool rolls_back = false;    // SQLite has rolled the transaction back, as after a full disk
};

class SqliteDatabase final : public Database {
 public:
  // Prepares the handle; touches no file. Connections open on demand.
  explicit SqliteDatabase(std::string file);
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  Task<UnitResult> write(WriteUnit unit) override;
  // The writer finishes the batch it holds and takes no other.
  void settle() override;

  // Test seam: while held, the writer takes no new batch, so that the units queued meanwhile are
  // committed together once it is let go.
  void hold_writer(bool held);
  // Test seam: the writer connection's statements (BEGIN, SAVEPOINT, a unit's statements, RELEASE,
  // ROLLBACK TO, COMMIT), counted from the next batch on, fail at the n-th, as a failing disk would.
  void fail_writer_statement(WriterFault fault);
  // Units queued for the writer and not yet taken into a batch.
  std::size_t units_waiting() const;

  struct State;

 protected:
  Task<DbResult<void>> run_query(std::string_view sql, ParamList params, RowReader read) override;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vemra::storage::sqlite
