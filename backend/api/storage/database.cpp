#include "storage/database.hpp"

#include <cassert>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "storage/connection.hpp"
#include "storage/shared_lock.hpp"

namespace vemra::storage {

Database* db = nullptr;

namespace {

// Idle reader connections kept for reuse; more are opened on demand and closed when given back.
constexpr std::size_t max_idle_readers = 32;
// Units gathered into one transaction while the previous commit is in flight.
constexpr std::size_t max_units_per_commit = 512;

struct PendingUnit {
  WriteUnit unit;
  std::promise<DbResult<void>> done;
};

// How a unit fared inside its transaction.
enum class UnitVerdict {
  kept,              // released into the transaction
  undone,            // rolled back to its savepoint alone; the transaction goes on
  transaction_lost,  // the whole transaction is gone: rolled back by SQLite, or no longer to be trusted
};

// Cursors open on this thread. A cursor holds the read turn, which a commit waits for: a thread that
// holds one and waits for its own write would wait for ever.
thread_local int cursors_open_here = 0;

}  // namespace

struct Database::State {
  std::string file;

  ReadWriteLock turns;

  std::mutex readers_lock;
  std::vector<std::unique_ptr<Connection>> idle_readers;

  std::mutex queue_lock;
  std::condition_variable queue_ready;
  std::deque<PendingUnit> queue;
  std::unique_ptr<Connection> writer;  // touched by the writer thread only
  std::thread writer_thread;
  bool stopping = false;

  DbResult<std::unique_ptr<Connection>> take_reader() {
    {
      std::lock_guard guard(readers_lock);
      if (!idle_readers.empty()) {
        auto connection = std::move(idle_readers.back());
        idle_readers.pop_back();
        return connection;
      }
    }
    return Connection::open(file);
  }

  void give_back_reader(std::unique_ptr<Connection> connection) {
    std::lock_guard guard(readers_lock);
    if (idle_readers.size() < max_idle_readers) idle_readers.push_back(std::move(connection));
  }

  // Every statement of the writer connection goes through here, so a test can make the n-th fail.
  DbResult<void> writer_run(std::string_view sql, Params params = {});
  WriterFault fault;  // touched by the writer thread only, once set
  std::mutex fault_lock;
  std::optional<WriterFault> pending_fault;

  void write_loop();
  void commit_batch(std::vector<PendingUnit>& batch);
  DbResult<void> begin_transaction();
  UnitVerdict run_unit(PendingUnit& pending, DbResult<void>& outcome);
  DbResult<void> commit_transaction();
};

// A reader connection with its statement, holding the process's read turn.
struct Cursor::Lease {
  Database::State* state;
  std::unique_ptr<Connection> connection;
  sqlite3_stmt* statement = nullptr;

  ~Lease() {
    --cursors_open_here;
    if (statement) release_statement(statement);
    state->turns.unlock_shared();
    if (connection) state->give_back_reader(std::move(connection));
  }
};

// ---- rows -------------------------------------------------------------------------------------

namespace {
sqlite3_stmt* as_statement(void* s) { return static_cast<sqlite3_stmt*>(s); }
}  // namespace

DbResult<std::int64_t> Row::integer(int column) const {
  sqlite3_stmt* s = as_statement(statement_);
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(s, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, column));
      std::int64_t value = 0;
      const auto parsed = std::from_chars(text, text + size, value);
      if (parsed.ec == std::errc() && parsed.ptr == text + size) return value;
      return fail(DbError{"column value is not an integer", SQLITE_MISMATCH});
    }
    default:
      return fail(DbError{"column value is not an integer", SQLITE_MISMATCH});
  }
}

DbResult<double> Row::real(int column) const {
  sqlite3_stmt* s = as_statement(statement_);
  const int type = sqlite3_column_type(s, column);
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return sqlite3_column_double(s, column);
  return fail(DbError{"column value is not a number", SQLITE_MISMATCH});
}

DbResult<std::string> Row::text(int column) const {
  sqlite3_stmt* s = as_statement(statement_);
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return fail(DbError{"column value is NULL", SQLITE_MISMATCH});
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

// ---- cursor -----------------------------------------------------------------------------------

Cursor::Cursor(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

DbResult<bool> Cursor::next() {
  const int stepped = sqlite3_step(lease_->statement);
  if (stepped == SQLITE_ROW) return true;
  if (stepped == SQLITE_DONE) return false;
  return fail(lease_->connection->error());
}

Row Cursor::row() const { return Row(lease_->statement); }

// ---- writes -----------------------------------------------------------------------------------

DbResult<void> WriteScope::execute(std::string_view sql, Params params) { return state_.writer_run(sql, params); }

DbResult<void> Database::State::writer_run(std::string_view sql, Params params) {
  if (fault.statement > 0 && --fault.statement == 0) {
    // A failing disk: the statement fails, and SQLite may have rolled the whole transaction back.
    if (fault.rolls_back && !sqlite3_get_autocommit(writer->handle())) (void)writer->run("ROLLBACK");
    return fail(DbError{"disk I/O error (injected)", SQLITE_IOERR});
  }
  return writer->run(sql, params);
}

void Database::State::write_loop() {
  std::vector<PendingUnit> batch;
  for (;;) {
    {
      std::unique_lock guard(queue_lock);
      queue_ready.wait(guard, [&] { return stopping || !queue.empty(); });
      if (stopping && queue.empty()) return;
      while (!queue.empty() && batch.size() < max_units_per_commit) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    {
      std::lock_guard guard(fault_lock);
      if (pending_fault) fault = *std::exchange(pending_fault, std::nullopt);
    }
    commit_batch(batch);
    batch.clear();
  }
}

// IMMEDIATE takes the write lock now, waiting out another process up to the busy time-out.
DbResult<void> Database::State::begin_transaction() { return writer_run("BEGIN IMMEDIATE"); }

// Runs one unit inside a savepoint of its own, so that a unit that fails is undone alone.
UnitVerdict Database::State::run_unit(PendingUnit& pending, DbResult<void>& outcome) {
  if (auto marked = writer_run("SAVEPOINT unit"); !marked) {
    outcome = fail(marked.error());
    return sqlite3_get_autocommit(writer->handle()) ? UnitVerdict::transaction_lost : UnitVerdict::undone;
  }
  WriteScope scope(*this);
  try {
    outcome = pending.unit(scope);
  } catch (const std::exception& e) {
    outcome = fail(DbError{e.what(), SQLITE_ERROR});
  }
  // SQLite rolled the whole transaction back (disk full, I/O error): every unit in it is lost.
  if (sqlite3_get_autocommit(writer->handle())) {
    if (outcome) outcome = fail(DbError{"transaction rolled back", SQLITE_ABORT});
    return UnitVerdict::transaction_lost;
  }
  if (outcome) {
    auto released = writer_run("RELEASE unit");
    if (released) return UnitVerdict::kept;
    outcome = fail(released.error());
  }
  // Undo the unit alone. If even that fails, what it wrote may still be in the transaction, which
  // then cannot be committed.
  if (!writer_run("ROLLBACK TO unit") || !writer_run("RELEASE unit")) return UnitVerdict::transaction_lost;
  return UnitVerdict::undone;
}

DbResult<void> Database::State::commit_transaction() {
  auto committed = writer_run("COMMIT");
  if (!committed && !sqlite3_get_autocommit(writer->handle())) (void)writer->run("ROLLBACK");
  return committed;
}

// Runs the gathered units in transactions, each unit inside a savepoint of its own. Every unit
// learns its outcome only after the commit of its transaction has returned; a unit reported as kept
// is committed, a unit reported as failed left nothing.
void Database::State::commit_batch(std::vector<PendingUnit>& batch) {
  std::vector<DbResult<void>> outcomes(batch.size());
  auto fail_all = [&](std::size_t from, std::size_t to, const DbError& error) {
    for (std::size_t i = from; i < to; ++i)
      if (outcomes[i]) outcomes[i] = fail(error);
  };
  auto deliver = [&] {
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done.set_value(std::move(outcomes[i]));
  };

  if (!writer) {
    auto opened = Connection::open(file);
    if (!opened) {
      fail_all(0, batch.size(), opened.error());
      return deliver();
    }
    writer = std::move(*opened);
  }

  std::size_t next = 0;
  while (next < batch.size()) {
    if (auto begun = begin_transaction(); !begun) {
      fail_all(next, batch.size(), begun.error());
      break;
    }
    // The in-process turn is taken only once the transaction holds SQLite's write lock: while the
    // writer waits out another process, this process's readers go on.
    std::unique_lock turn(turns);
    const std::size_t first = next;
    bool lost = false;
    while (next < batch.size() && !lost) {
      const std::size_t i = next++;
      if (run_unit(batch[i], outcomes[i]) != UnitVerdict::transaction_lost) continue;
      // Units before this one shared the lost transaction; the rest go on in a fresh one.
      const DbError error = outcomes[i].error();
      if (!sqlite3_get_autocommit(writer->handle())) (void)writer->run("ROLLBACK");
      fail_all(first, i, error);
      lost = true;
    }
    if (lost) continue;
    if (auto committed = commit_transaction(); !committed) fail_all(first, next, committed.error());
  }
  // A connection opened while the file could not be written stays read-only for ever; open a
  // fresh one for the next batch, so that writes resume once the file is writable again.
  if (sqlite3_db_readonly(writer->handle(), "main") == 1) writer.reset();
  deliver();
}

// ---- database ---------------------------------------------------------------------------------

Database::Database(std::string file) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  state_->writer_thread = std::thread([state = state_.get()] { state->write_loop(); });
}

Database::~Database() {
  {
    std::lock_guard guard(state_->queue_lock);
    state_->stopping = true;
  }
  state_->queue_ready.notify_one();
  state_->writer_thread.join();
}

void Database::fail_writer_statement(WriterFault fault) {
  std::lock_guard guard(state_->fault_lock);
  state_->pending_fault = fault;
}

std::size_t Database::units_waiting() const {
  std::lock_guard guard(state_->queue_lock);
  return state_->queue.size();
}

DbResult<void> Database::write(WriteUnit unit) {
  // Holding a cursor here would keep this write's commit waiting for this very thread.
  assert(cursors_open_here == 0 && "a write while this thread holds a cursor never commits");
  std::future<DbResult<void>> outcome;
  {
    std::lock_guard guard(state_->queue_lock);
    PendingUnit& pending = state_->queue.emplace_back(PendingUnit{std::move(unit), {}});
    outcome = pending.done.get_future();
  }
  state_->queue_ready.notify_one();
  return outcome.get();
}

DbResult<void> Database::execute(std::string_view sql, Params params) {
  // The caller waits until the unit has run, so its statement text and parameters stay valid.
  return write([&](WriteScope& scope) { return scope.execute(sql, params); });
}

DbResult<Cursor> Database::query(std::string_view sql, Params params) {
  state_->turns.lock_shared();
  ++cursors_open_here;
  auto lease = std::make_unique<Cursor::Lease>();
  lease->state = state_.get();
  auto connection = state_->take_reader();
  if (!connection) return fail(connection.error());
  lease->connection = std::move(*connection);
  auto prepared = lease->connection->prepare(sql, params);
  if (!prepared) return fail(prepared.error());
  lease->statement = *prepared;
  return Cursor(std::move(lease));
}

DbResult<bool> Database::query_one(std::string_view sql, Params params,
                                   const std::function<DbResult<void>(const Row&)>& read) {
  auto cursor = query(sql, params);
  if (!cursor) return fail(cursor.error());
  auto stepped = cursor->next();
  if (!stepped) return fail(stepped.error());
  if (!*stepped) return false;
  if (auto read_ok = read(cursor->row()); !read_ok) return fail(read_ok.error());
  return true;
}

}  // namespace vemra::storage
