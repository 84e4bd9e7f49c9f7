#include "storage/sqlite/sqlite_database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "frame/metrics/counts.hpp"
#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/turn_lock.hpp"

namespace vemra::storage::sqlite {

namespace {

// Idle reader connections kept for reuse; more are opened on demand and closed when given back.
constexpr std::size_t max_idle_readers = 32;
// Units gathered into one transaction while the previous commit is in flight.
constexpr std::size_t max_units_per_commit = 512;
// Threads that run queries. Reads are short and local; a few per core keep every core busy while
// some wait for the disk or for a commit.
std::size_t reader_thread_count() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }
// Rows a query may step on the caller's I/O thread. A trip to a reader thread and back costs more
// than reading a few hundred rows, but a table of thousands would hold the I/O thread's other
// connections too long: a statement that last read more than this goes to a reader thread.
constexpr std::size_t max_rows_read_here = 500;

struct PendingUnit {
  const WriteUnit* unit;  // lives in the awaiting coroutine's frame until `done` is called
  Completion<UnitResult> done;
};

// How a unit fared inside its transaction.
enum class UnitVerdict {
  kept,              // released into the transaction
  undone,            // rolled back to its savepoint alone; the transaction goes on
  transaction_lost,  // the whole transaction is gone: rolled back by SQLite, or no longer to be trusted
};

// The current row of a statement.
class StatementRow final : public RowSource {
 public:
  explicit StatementRow(sqlite3_stmt* statement) : s_(statement) {}

  DbResult<std::int64_t> integer(int column) const override {
    switch (sqlite3_column_type(s_, column)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(s_, column));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s_, column));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s_, column));
        std::int64_t value = 0;
        const auto parsed = std::from_chars(text, text + size, value);
        if (parsed.ec == std::errc() && parsed.ptr == text + size) return value;
        return fail(DbError{"column value is not an integer", SQLITE_MISMATCH});
      }
      default:
        return fail(DbError{"column value is not an integer", SQLITE_MISMATCH});
    }
  }

  DbResult<double> real(int column) const override {
    const int type = sqlite3_column_type(s_, column);
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return sqlite3_column_double(s_, column);
    return fail(DbError{"column value is not a number", SQLITE_MISMATCH});
  }

  DbResult<std::string> text(int column) const override {
    if (sqlite3_column_type(s_, column) == SQLITE_NULL) return fail(DbError{"column value is NULL", SQLITE_MISMATCH});
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s_, column));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s_, column)));
  }

 private:
  sqlite3_stmt* s_;
};

class StatementCursor final : public Cursor {
 public:
  StatementCursor(Connection& connection, sqlite3_stmt* statement) : connection_(connection), row_(statement),
                                                                     statement_(statement) {}
  DbResult<bool> next() override {
    const int stepped = sqlite3_step(statement_);
    if (stepped == SQLITE_ROW) return ++rows_, true;
    if (stepped == SQLITE_DONE) return false;
    return fail(connection_.error());
  }
  Row row() const override { return Row(row_); }
  std::size_t rows() const { return rows_; }

 private:
  Connection& connection_;
  StatementRow row_;
  sqlite3_stmt* statement_;
  std::size_t rows_ = 0;
};

}  // namespace

struct SqliteDatabase::State {
  std::string file;
  TurnLock turns;

  std::mutex readers_lock;
  std::vector<std::unique_ptr<Connection>> idle_readers;

  // Queries waiting for a reader thread.
  std::mutex jobs_lock;
  std::condition_variable jobs_ready;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> reader_threads;

  mutable std::mutex queue_lock;
  std::condition_variable queue_ready;
  std::deque<PendingUnit> queue;
  std::unique_ptr<Connection> writer;  // touched by the writer thread only
  std::thread writer_thread;
  bool stopping = false;
  bool writer_held = false;  // test seam: no new batch is taken while set
  bool settled = false;      // the process is ending: no new batch is taken
  bool in_batch = false;     // the writer is committing a batch
  std::condition_variable batch_ended;

  // Every statement of the writer connection goes through here, so a test can make the n-th fail.
  DbResult<void> writer_run(std::string_view sql, const ParamList& params = {});
  WriterFault fault;  // touched by the writer thread only, once set
  std::mutex fault_lock;
  std::optional<WriterFault> pending_fault;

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

  // Statements that last read more rows than the I/O thread should; read on a reader thread.
  std::mutex large_lock;
  std::unordered_set<std::string> large_reads;
  bool reads_large(std::string_view sql) {
    std::lock_guard guard(large_lock);
    return large_reads.contains(std::string(sql));
  }
  void note_rows(std::string_view sql, std::size_t rows) {
    std::lock_guard guard(large_lock);
    if (rows > max_rows_read_here) large_reads.emplace(sql);
    else large_reads.erase(std::string(sql));
  }

  void read_loop();
  DbResult<void> read(std::string_view sql, const ParamList& params, const RowReader& reader);
  std::optional<DbResult<void>> read_here(std::string_view sql, const ParamList& params, const RowReader& reader);
  void write_loop();
  void commit_batch(std::vector<PendingUnit>& batch);
  DbResult<void> begin_transaction();
  UnitVerdict run_unit(const WriteUnit& unit, UnitResult& outcome);
  DbResult<void> commit_transaction();
};

// ---- reads ------------------------------------------------------------------------------------

void SqliteDatabase::State::read_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(jobs_lock);
      jobs_ready.wait(guard, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
}

// On a reader thread: the query holds its connection and the process's read turn while `reader`
// steps its rows, and gives both back before the caller goes on.
DbResult<void> SqliteDatabase::State::read(std::string_view sql, const ParamList& params, const RowReader& reader) {
  std::shared_lock turn(turns);
  auto connection = take_reader();
  if (!connection) return fail(connection.error());
  DbResult<void> outcome;
  if (auto prepared = (*connection)->prepare(sql, params); !prepared) {
    outcome = fail(prepared.error());
  } else {
    StatementCursor cursor(**connection, *prepared);
    outcome = reader(cursor);
    release_statement(*prepared);
    note_rows(sql, cursor.rows());
  }
  turn.unlock();
  give_back_reader(std::move(*connection));
  return outcome;
}

// A query tried on the calling thread, when that cannot wait: no commit in progress or waiting, an
// idle connection at hand, and the file not locked by another process. Nothing otherwise; then the
// reader has not run, or stopped at its first step, which it takes again elsewhere.
std::optional<DbResult<void>> SqliteDatabase::State::read_here(std::string_view sql, const ParamList& params,
                                                               const RowReader& reader) {
  if (!turns.try_lock_shared()) return std::nullopt;
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard guard(readers_lock);
    if (!idle_readers.empty()) {
      connection = std::move(idle_readers.back());
      idle_readers.pop_back();
    }
  }
  if (!connection) {
    turns.unlock_shared();
    return std::nullopt;
  }
  connection->wait_when_busy(false);
  DbResult<void> outcome;
  if (auto prepared = connection->prepare(sql, params); !prepared) {
    outcome = fail(prepared.error());
  } else {
    StatementCursor cursor(*connection, *prepared);
    outcome = reader(cursor);
    release_statement(*prepared);
    note_rows(sql, cursor.rows());
  }
  connection->wait_when_busy(true);
  turns.unlock_shared();
  give_back_reader(std::move(connection));
  if (!outcome && (outcome.error().code & 0xff) == SQLITE_BUSY) return std::nullopt;
  return outcome;
}

// Queries take microseconds: where they need not wait, they run right here, on the caller's I/O
// thread, without a trip to a reader thread and back; large ones and the ones that would wait go
// to a reader thread.
Task<DbResult<void>> SqliteDatabase::run_query(std::string_view sql, ParamList params, RowReader read) {
  State& s = *state_;
  if (!s.reads_large(sql))
    if (auto here = s.read_here(sql, params, read)) co_return std::move(*here);
  // Resumes on the reader thread, so that what the caller does with the rows (a listing's text)
  // runs there too, and not on its connection's I/O thread.
  co_return co_await suspend_until<DbResult<void>>([&](Completion<DbResult<void>> done) {
    {
      std::lock_guard guard(s.jobs_lock);
      s.jobs.push_back([&s, sql, &params, &read, done] { done(s.read(sql, params, read)); });
    }
    s.jobs_ready.notify_one();
  });
}

// ---- writes -----------------------------------------------------------------------------------

DbResult<void> SqliteDatabase::State::writer_run(std::string_view sql, const ParamList& params) {
  if (fault.statement > 0 && --fault.statement == 0) {
    // A failing disk: the statement fails, and SQLite may have rolled the whole transaction back.
    if (fault.rolls_back && !sqlite3_get_autocommit(writer->handle())) (void)writer->run("ROLLBACK");
    return fail(DbError{"disk I/O error (injected)", SQLITE_IOERR});
  }
  return writer->run(sql, params);
}

void SqliteDatabase::State::write_loop() {
  std::vector<PendingUnit> batch;
  for (;;) {
    {
      std::unique_lock guard(queue_lock);
      queue_ready.wait(guard, [&] { return settled || stopping || (!writer_held && !queue.empty()); });
      if (settled || queue.empty()) return;
      while (!queue.empty() && batch.size() < max_units_per_commit) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      in_batch = true;
    }
    {
      std::lock_guard guard(fault_lock);
      if (pending_fault) fault = *std::exchange(pending_fault, std::nullopt);
    }
    const auto batch_began = std::chrono::steady_clock::now();
    commit_batch(batch);
    if (metrics::counting()) {
      metrics::Shard& counts = metrics::shard();
      counts.sqlite_batch_units.observe(metrics::batch_bounds, batch.size());
      counts.sqlite_commit_seconds.observe(metrics::time_bounds_ns, metrics::nanoseconds_since(batch_began));
    }
    batch.clear();
    {
      std::lock_guard guard(queue_lock);
      in_batch = false;
    }
    batch_ended.notify_all();
  }
}

// IMMEDIATE takes the write lock now, waiting out another process up to the busy time-out; this
// process's readers go on meanwhile.
DbResult<void> SqliteDatabase::State::begin_transaction() { return writer_run("BEGIN IMMEDIATE"); }

// Runs one unit inside a savepoint of its own, so that a unit that fails is undone alone. Its
// statements run here and now, one after the other, up to the first that fails.
UnitVerdict SqliteDatabase::State::run_unit(const WriteUnit& unit, UnitResult& outcome) {
  if (auto marked = writer_run("SAVEPOINT unit"); !marked) {
    outcome = fail(UnitError{std::nullopt, marked.error()});
    return sqlite3_get_autocommit(writer->handle()) ? UnitVerdict::transaction_lost : UnitVerdict::undone;
  }
  for (std::size_t i = 0; i < unit.size() && outcome; ++i)
    if (auto ran = writer_run(unit[i].sql, unit[i].params); !ran) outcome = fail(UnitError{i, ran.error()});
  // SQLite rolled the whole transaction back (disk full, I/O error): every unit in it is lost.
  if (sqlite3_get_autocommit(writer->handle())) {
    if (outcome) outcome = fail(UnitError{std::nullopt, DbError{"transaction rolled back", SQLITE_ABORT}});
    return UnitVerdict::transaction_lost;
  }
  if (outcome) {
    auto released = writer_run("RELEASE unit");
    if (released) return UnitVerdict::kept;
    outcome = fail(UnitError{std::nullopt, released.error()});
  }
  // Undo the unit alone. If even that fails, what it wrote may still be in the transaction, which
  // then cannot be committed.
  if (!writer_run("ROLLBACK TO unit") || !writer_run("RELEASE unit")) return UnitVerdict::transaction_lost;
  return UnitVerdict::undone;
}

// The writer takes its turn for the commit alone: it waits for the reads in progress, and reads that
// come meanwhile wait for this commit only.
DbResult<void> SqliteDatabase::State::commit_transaction() {
  std::lock_guard turn(turns);
  auto committed = writer_run("COMMIT");
  if (!committed && !sqlite3_get_autocommit(writer->handle())) (void)writer->run("ROLLBACK");
  return committed;
}

// Runs the gathered units in transactions, each unit inside a savepoint of its own. Every unit
// learns its outcome only after the commit of its transaction has returned; a unit reported as kept
// is committed, a unit reported as failed left nothing.
void SqliteDatabase::State::commit_batch(std::vector<PendingUnit>& batch) {
  std::vector<UnitResult> outcomes(batch.size());
  // Units that fail with the transaction they shared, around their own statements.
  auto fail_all = [&](std::size_t from, std::size_t to, const DbError& error) {
    for (std::size_t i = from; i < to; ++i)
      if (outcomes[i]) outcomes[i] = fail(UnitError{std::nullopt, error});
  };
  auto deliver = [&] {
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(outcomes[i]));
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
    const std::size_t first = next;
    bool lost = false;
    while (next < batch.size() && !lost) {
      const std::size_t i = next++;
      if (run_unit(*batch[i].unit, outcomes[i]) != UnitVerdict::transaction_lost) continue;
      // Units before this one shared the lost transaction; the rest go on in a fresh one.
      const DbError error = outcomes[i].error().error;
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

Task<UnitResult> SqliteDatabase::write(WriteUnit unit) {
  State& s = *state_;
  // Resumed at home: the writer thread goes straight on to the next unit.
  co_return co_await suspend_until<UnitResult>(
      [&](Completion<UnitResult> done) {
        {
          std::lock_guard guard(s.queue_lock);
          s.queue.push_back(PendingUnit{&unit, done});
        }
        s.queue_ready.notify_one();
      },
      Resume::at_home);
}

// ---- database ---------------------------------------------------------------------------------

SqliteDatabase::SqliteDatabase(std::string file) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  state_->writer_thread = std::thread([state = state_.get()] { state->write_loop(); });
  for (std::size_t i = 0; i < reader_thread_count(); ++i)
    state_->reader_threads.emplace_back([state = state_.get()] { state->read_loop(); });
}

SqliteDatabase::~SqliteDatabase() {
  {
    std::scoped_lock guard(state_->queue_lock, state_->jobs_lock);
    state_->stopping = true;
  }
  state_->queue_ready.notify_one();
  state_->jobs_ready.notify_all();
  if (state_->writer_thread.joinable()) state_->writer_thread.join();
  for (std::thread& t : state_->reader_threads) t.join();
}

void SqliteDatabase::settle() {
  {
    std::unique_lock guard(state_->queue_lock);
    state_->settled = true;
    state_->queue_ready.notify_one();
    state_->batch_ended.wait(guard, [&] { return !state_->in_batch; });
  }
  // Past its batch, the writer sees `settled` and ends at once.
  if (state_->writer_thread.joinable()) state_->writer_thread.join();
}

void SqliteDatabase::hold_writer(bool held) {
  {
    std::lock_guard guard(state_->queue_lock);
    state_->writer_held = held;
  }
  state_->queue_ready.notify_one();
}

void SqliteDatabase::fail_writer_statement(WriterFault fault) {
  std::lock_guard guard(state_->fault_lock);
  state_->pending_fault = fault;
}

std::size_t SqliteDatabase::units_waiting() const {
  std::lock_guard guard(state_->queue_lock);
  return state_->queue.size();
}

}  // namespace vemra::storage::sqlite
