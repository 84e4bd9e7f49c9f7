#include "storage/postgres/pg_database.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame/io/io_executor.hpp"
#include "storage/postgres/pg_connection.hpp"

namespace vemra::storage::pg {

namespace asio = boost::asio;

namespace {

DbError db_error(const PgError& error) { return {error.message, 0}; }

// PostgreSQL gives a table's rows in no fixed order, SQLite in the order of their keys; the
// listing asks PostgreSQL for that order, so that both engines list the accounts alike.
std::string_view engine_text(std::string_view sql) {
  if (sql == "SELECT id, email, password FROM users") return "SELECT id, email, password FROM users ORDER BY id";
  return sql;
}

}  // namespace

// Where a caller's statements wait for the server: on its own I/O thread when it is a server's,
// going on there; otherwise (a test, a tool) on the database's, going on at the caller's home.
struct PgDatabase::Place {
  asio::io_context& io;
  Resume resume;
};

namespace {

// One statement on a connection; the coroutine waits without a thread.
Task<PgResult<PgRows>> run_on(PgConnection& connection, const PgDatabase::Place& place, std::string_view sql,
                              const ParamList& params) {
  co_return co_await suspend_until<PgResult<PgRows>>(
      [&](Completion<PgResult<PgRows>> done) {
        connection.run(place.io, engine_text(sql), std::vector<PgParam>(params.begin(), params.end()),
                       [done](PgResult<PgRows> rows) { done(std::move(rows)); });
      },
      place.resume);
}

// A statement's rows as a cursor: the whole result has arrived before the first row is read.
class RowsCursor final : public Cursor, private RowSource {
 public:
  explicit RowsCursor(const PgRows& rows) : rows_(rows) {}
  DbResult<bool> next() override {
    if (next_ >= rows_.size()) return false;
    current_ = next_++;
    return true;
  }
  Row row() const override { return Row(*this); }

 private:
  template <class T>
  static DbResult<T> as_db(PgResult<T> value) {
    if (!value) return fail(db_error(value.error()));
    return std::move(*value);
  }
  DbResult<std::int64_t> integer(int column) const override { return as_db(rows_.integer(current_, column)); }
  DbResult<double> real(int column) const override { return as_db(rows_.real(current_, column)); }
  DbResult<std::string> text(int column) const override { return as_db(rows_.text(current_, column)); }

  const PgRows& rows_;
  int next_ = 0;
  int current_ = -1;
};

// The statements of one unit, inside its transaction on one connection.
class TransactionScope final : public WriteScope {
 public:
  TransactionScope(PgConnection& connection, const PgDatabase::Place& place) : connection_(connection), place_(place) {}
  Task<DbResult<void>> execute(std::string_view sql, ParamList params) override {
    auto rows = co_await run_on(connection_, place_, sql, params);
    if (!rows) co_return fail(db_error(rows.error()));
    co_return DbResult<void>{};
  }

 private:
  PgConnection& connection_;
  const PgDatabase::Place& place_;
};

}  // namespace

// At most `max` connections, idle ones kept for the next statement. A statement that finds all in
// use waits for one to come back; a connection that broke (the server dropped it or went away) is
// not given back but replaced by a fresh one when next needed.
class PgDatabase::Pool {
  using Place = PgDatabase::Place;
 public:
  Pool(std::string conninfo, std::size_t max) : conninfo_(std::move(conninfo)), max_(max) {}

  // Idle connections wait on no statement; they close here, while the I/O threads still run.
  ~Pool() { idle_.clear(); }

  // A connection for a statement or a unit started on `io`: an idle one (preferably one already
  // watched from `io`), a new one while fewer than `max` are open, or else the next one given back.
  Task<PgResult<std::unique_ptr<PgConnection>>> acquire(const Place& place) {
    asio::io_context& io = place.io;
    // Null: the right to open a connection of our own.
    auto granted = co_await suspend_until<std::unique_ptr<PgConnection>>(
        [&](Completion<std::unique_ptr<PgConnection>> done) {
          std::unique_lock guard(lock_);
          while (!idle_.empty()) {
            auto connection = take_idle_locked(io);
            if (!connection->ended_by_server()) {
              guard.unlock();
              return done(std::move(connection));
            }
            // After a server restart every idle connection is gone: none of them fails a request.
            --open_;
            guard.unlock();
            connection.reset();
            guard.lock();
          }
          if (open_ < max_) {
            ++open_;
            guard.unlock();
            return done(nullptr);
          }
          // Checked and queued under one lock, so that no connection given back in between is missed.
          waiters_.push_back({&io, done});
        },
        place.resume);
    if (granted) co_return granted;
    co_return co_await open(place);
  }

  // Gives a connection back after a statement or a unit. One that broke (the server dropped it or
  // went away) or was left inside a transaction is closed; its place goes to the next opener.
  void release(std::unique_ptr<PgConnection> connection, asio::io_context* used_from) {
    const bool usable = connection && !connection->broken() && !connection->in_transaction();
    if (!usable) connection.reset();
    std::optional<Waiting> waiting;
    {
      std::lock_guard guard(lock_);
      if (waiters_.empty()) {
        if (usable) idle_.push_back({used_from, std::move(connection)});
        else --open_;
        return;
      }
      waiting = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // The waiter goes on on its own I/O thread, with this connection or with the right to open one.
    asio::post(*waiting->io, [done = waiting->done, c = std::move(connection)]() mutable { done(std::move(c)); });
  }

  std::size_t open_count() const {
    std::lock_guard guard(lock_);
    return open_;
  }

 private:
  struct Waiting {
    asio::io_context* io;
    Completion<std::unique_ptr<PgConnection>> done;
  };
  struct Idle {
    asio::io_context* io;  // the one it was last used from: watching it from another costs a dup()
    std::unique_ptr<PgConnection> connection;
  };

  std::unique_ptr<PgConnection> take_idle_locked(asio::io_context& io) {
    auto chosen = idle_.end() - 1;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
      if (it->io == &io) {
        chosen = std::prev(it.base());
        break;
      }
    auto connection = std::move(chosen->connection);
    idle_.erase(chosen);
    return connection;
  }

  Task<PgResult<std::unique_ptr<PgConnection>>> open(const Place& place) {
    auto opened = co_await suspend_until<PgResult<std::unique_ptr<PgConnection>>>(
        [&](Completion<PgResult<std::unique_ptr<PgConnection>>> done) {
          PgConnection::open(place.io, conninfo_,
                             [done](PgResult<std::unique_ptr<PgConnection>> c) { done(std::move(c)); });
        },
        place.resume);
    if (!opened) release(nullptr, nullptr);  // the place it held goes to a waiter, or is free again
    co_return opened;
  }

  const std::string conninfo_;
  const std::size_t max_;
  mutable std::mutex lock_;
  std::vector<Idle> idle_;
  std::deque<Waiting> waiters_;
  std::size_t open_ = 0;
};

// The I/O thread for callers that have none that lasts, started when the first of them comes.
struct PgDatabase::OwnIo {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~OwnIo() {
    keep_running.reset();  // runs out once the closed connections have finished
    thread.join();
  }
};

PgDatabase::PgDatabase(std::string conninfo, std::size_t max_connections)
    : pool_(std::make_unique<Pool>(std::move(conninfo), max_connections)) {}

PgDatabase::~PgDatabase() {
  pool_.reset();  // closes the idle connections while their I/O threads still run
  own_io_.reset();
}

PgDatabase::Place PgDatabase::place_for(Executor& home) {
  if (asio::io_context* io = frame::process_io_of(home)) return {*io, Resume::where_completed};
  std::call_once(own_io_started_, [this] { own_io_ = std::make_unique<OwnIo>(); });
  return {own_io_->io, Resume::at_home};
}

std::size_t PgDatabase::open_connections() const { return pool_->open_count(); }

// One statement on a connection of its own, given back as soon as the whole result has arrived:
// the connection serves the next statement while this one's rows are read.
Task<PgResult<PgRows>> PgDatabase::run_alone(std::string_view sql, const ParamList& params) {
  const Place place = place_for(co_await this_home());
  auto connection = co_await pool_->acquire(place);
  if (!connection) co_return fail(std::move(connection.error()));
  auto rows = co_await run_on(**connection, place, sql, params);
  pool_->release(std::move(*connection), &place.io);
  co_return rows;
}

Task<DbResult<void>> PgDatabase::run_statement(std::string_view sql, ParamList params) {
  auto rows = co_await run_alone(sql, params);
  if (!rows) co_return fail(db_error(rows.error()));
  co_return DbResult<void>{};
}

Task<DbResult<void>> PgDatabase::run_query(std::string_view sql, ParamList params, RowReader read) {
  auto rows = co_await run_alone(sql, params);
  if (!rows) co_return fail(db_error(rows.error()));
  RowsCursor cursor(*rows);
  co_return read(cursor);
}

// The unit's statements in one transaction: COMMIT when all succeeded, ROLLBACK when one failed.
// The caller learns the outcome only once COMMIT has returned, with synchronous commit on.
Task<DbResult<void>> PgDatabase::write(WriteUnit unit) {
  const Place place = place_for(co_await this_home());
  auto connection = co_await pool_->acquire(place);
  if (!connection) co_return fail(db_error(connection.error()));
  PgConnection& c = **connection;
  DbResult<void> outcome;
  if (auto begun = co_await run_on(c, place, "BEGIN", {}); !begun) {
    outcome = fail(db_error(begun.error()));
  } else {
    TransactionScope scope(c, place);
    try {
      outcome = co_await unit(scope);
    } catch (const std::exception& e) {
      outcome = fail(DbError{e.what(), 0});
    }
    // A unit that went on past a failed statement has nothing to commit: PostgreSQL would answer
    // its COMMIT with a rollback and no error.
    if (outcome && c.transaction_failed()) outcome = fail(DbError{"the transaction failed before its commit", 0});
    if (outcome) {
      if (auto committed = co_await run_on(c, place, "COMMIT", {}); !committed) outcome = fail(db_error(committed.error()));
    } else if (!c.broken()) {
      (void)co_await run_on(c, place, "ROLLBACK", {});
    }
  }
  pool_->release(std::move(*connection), &place.io);
  co_return outcome;
}

}  // namespace vemra::storage::pg
