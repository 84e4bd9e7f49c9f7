#include "storage/database.hpp"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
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

  void write_loop();
  void commit_batch(std::vector<PendingUnit>& batch);
};

// A reader connection with its statement, holding the process's read turn.
struct Cursor::Lease {
  Database::State* state;
  std::unique_ptr<Connection> connection;
  sqlite3_stmt* statement = nullptr;

  ~Lease() {
    if (statement) release_statement(statement);
    state->turns.unlock_shared();
    if (connection) state->give_back_reader(std::move(connection));
  }
};

// ---- rows -------------------------------------------------------------------------------------

namespace {
sqlite3_stmt* as_statement(void* s) { return static_cast<sqlite3_stmt*>(s); }
}  // namespace

int Row::type(int column) const { return sqlite3_column_type(as_statement(statement_), column); }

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

DbResult<void> WriteScope::execute(std::string_view sql, Params params) { return connection_.run(sql, params); }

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
    commit_batch(batch);
    batch.clear();
  }
}

// Runs the gathered units in one transaction, each inside a savepoint of its own, so that a unit
// that fails is undone alone. Every unit learns its outcome only after the commit has returned.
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
      deliver();
      return;
    }
    writer = std::move(*opened);
  }

  // The in-process turn is taken only once the transaction holds SQLite's write lock: while the
  // writer waits out another process, this process's readers go on.
  std::unique_lock turn(turns, std::defer_lock);
  std::size_t first_open = 0;  // first unit of the transaction in progress
  bool in_transaction = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!in_transaction) {
      if (turn.owns_lock()) turn.unlock();
      // IMMEDIATE: take the write lock now, waiting out another process up to the busy time-out.
      if (auto begun = writer->run("BEGIN IMMEDIATE"); !begun) {
        fail_all(i, batch.size(), begun.error());
        break;
      }
      turn.lock();
      in_transaction = true;
      first_open = i;
    }
    if (auto marked = writer->run("SAVEPOINT unit"); !marked) {
      outcomes[i] = fail(marked.error());
      continue;
    }
    WriteScope scope(*writer);
    DbResult<void> done;
    try {
      done = batch[i].unit(scope);
    } catch (const std::exception& e) {
      done = fail(DbError{e.what(), SQLITE_ERROR});
    }
    if (sqlite3_get_autocommit(writer->handle())) {
      // SQLite rolled the whole transaction back (disk full, I/O error): every unit in it is lost.
      const DbError lost = done ? DbError{"transaction rolled back", SQLITE_ABORT} : done.error();
      fail_all(first_open, i, lost);
      outcomes[i] = done ? fail(lost) : std::move(done);
      in_transaction = false;
      continue;
    }
    if (!done) {
      (void)writer->run("ROLLBACK TO unit");
      (void)writer->run("RELEASE unit");
      outcomes[i] = std::move(done);
      continue;
    }
    if (auto released = writer->run("RELEASE unit"); !released) {
      (void)writer->run("ROLLBACK TO unit");
      (void)writer->run("RELEASE unit");
      outcomes[i] = fail(released.error());
    }
  }
  if (in_transaction) {
    if (auto committed = writer->run("COMMIT"); !committed) {
      if (!sqlite3_get_autocommit(writer->handle())) (void)writer->run("ROLLBACK");
      fail_all(first_open, batch.size(), committed.error());
    }
  }
  if (turn.owns_lock()) turn.unlock();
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

DbResult<void> Database::write(WriteUnit unit) {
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
