#include "storage/postgres/pg_database.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame/base/log.hpp"
#include "frame/metrics/counts.hpp"
#include "frame/io/io_executor.hpp"
#include "storage/postgres/pg_connection.hpp"
#include "storage/postgres/pg_limits.hpp"
#include "storage/postgres/pg_read_lane.hpp"
#include "storage/postgres/pg_text.hpp"

namespace vemra::storage::pg {

namespace asio = boost::asio;

namespace {

DbError db_error(const PgError& error) { return {error.message, 0}; }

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
        connection.run(place.io, sql, std::vector<PgParam>(params.begin(), params.end()),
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

// Several statements without parameters in one exchange; the rows of the last.
Task<PgResult<PgRows>> script_on(PgConnection& connection, const PgDatabase::Place& place, std::string_view sql) {
  co_return co_await suspend_until<PgResult<PgRows>>(
      [&](Completion<PgResult<PgRows>> done) {
        connection.run_script(place.io, sql, [done](PgResult<PgRows> rows) { done(std::move(rows)); });
      },
      place.resume);
}

// Opens a unit's transaction and learns, in the same round trip, its id and the server's timeline:
// should the reply to its COMMIT be lost, they are what the engine asks about.
constexpr std::string_view begin_learning_id =
    "BEGIN; SELECT pg_current_xact_id()::text, substr(pg_walfile_name(pg_current_wal_insert_lsn()), 1, 8)";

// Where and for how long a unit whose COMMIT lost its connection asks for its outcome.
struct Resolving {
  const std::string& conninfo;
  std::chrono::milliseconds limit;
};

// The unit's transaction as the engine knows it before the COMMIT: from BEGIN's rows, and the first
// row the unit's statements say they insert.
PgResult<PendingCommit> pending_commit(const PgRows& begun, const WriteUnit& unit) {
  auto xid = begun.text(0, 0);
  if (!xid) return fail(std::move(xid.error()));
  auto timeline = begun.text(0, 1);
  if (!timeline) return fail(std::move(timeline.error()));
  PendingCommit pending{std::move(*xid), std::move(*timeline), std::nullopt, Param(std::int64_t{0})};
  for (const Statement& statement : unit)
    if (statement.inserts && statement.inserts->key_param < statement.params.size()) {
      pending.row = statement.inserts;
      pending.key = statement.params[statement.inserts->key_param];
      break;
    }
  return pending;
}

// A COMMIT that got no reply: its connection broke after it may have been sent.
struct LostCommit {
  PendingCommit pending;
  PgError error;
};

// A COMMIT that got no reply may have been carried out: the unit succeeds only when the server that
// now serves writes shows it was.
Task<UnitResult> outcome_of_lost_commit(const PgDatabase::Place& place, const Resolving& resolving,
                                        const LostCommit& lost) {
  const CommitOutcome outcome =
      co_await resolve_commit(place.io, place.resume, resolving.conninfo, lost.pending, resolving.limit);
  if (outcome == CommitOutcome::committed) co_return UnitResult{};
  if (outcome == CommitOutcome::not_committed)
    co_return fail(UnitError{std::nullopt, DbError{lost.error.message + "; the transaction did not commit", 0}});
  co_await frame::log_line_for_request(unknown_commit_line(lost.pending, resolving.limit));
  co_return fail(
      UnitError{std::nullopt, DbError{lost.error.message + "; whether the transaction committed is unknown", 0}});
}

// A unit that has run out of unit_start_limit begins no more statements, COMMIT included.
DbError ran_out_of_time() {
  return {"the unit ran longer than " + std::to_string(unit_start_limit.count()) + " ms; rolled back", 0};
}

// The unit's statements in one transaction on one connection, up to the first that fails: COMMIT
// when all succeeded, ROLLBACK otherwise. The outcome is known only once COMMIT has returned, with
// synchronous commit on; when the connection broke before its reply came, the unit fails here and
// `lost` says what to ask about. A unit that fails, its time run out included, is rolled back before
// the caller hears of it, so no request answered with a failure is committed afterwards.
Task<UnitResult> run_transaction(PgConnection& c, const PgDatabase::Place& place, const WriteUnit& unit,
                                 std::optional<LostCommit>& lost) {
  const auto begun_at = std::chrono::steady_clock::now();
  auto out_of_time = [&] { return std::chrono::steady_clock::now() - begun_at > unit_start_limit; };
  auto begun = co_await script_on(c, place, begin_learning_id);
  if (!begun) co_return fail(UnitError{std::nullopt, db_error(begun.error())});
  auto pending = pending_commit(*begun, unit);
  UnitResult outcome;
  if (!pending) outcome = fail(UnitError{std::nullopt, db_error(pending.error())});
  try {
    for (std::size_t i = 0; i < unit.size() && outcome; ++i) {
      if (out_of_time()) outcome = fail(UnitError{i, ran_out_of_time()});
      else if (auto ran = co_await run_on(c, place, unit[i].sql, unit[i].params); !ran)
        outcome = fail(UnitError{i, db_error(ran.error())});
    }
  } catch (const std::exception& e) {
    outcome = fail(UnitError{std::nullopt, DbError{e.what(), 0}});
  }
  // Nothing to commit in a transaction that failed although its statements all reported success:
  // PostgreSQL would answer its COMMIT with a rollback and no error.
  if (outcome && c.transaction_failed())
    outcome = fail(UnitError{std::nullopt, DbError{"the transaction failed before its commit", 0}});
  if (outcome && out_of_time()) outcome = fail(UnitError{std::nullopt, ran_out_of_time()});
  if (outcome) {
    if (auto committed = co_await run_on(c, place, "COMMIT", {}); !committed) {
      if (committed.error().connection_broken || c.broken())
        lost.emplace(LostCommit{std::move(*pending), committed.error()});
      outcome = fail(UnitError{std::nullopt, db_error(committed.error())});
    }
  } else if (!c.broken()) {
    (void)co_await run_on(c, place, "ROLLBACK", {});
  }
  co_return outcome;
}

}  // namespace

// A connection of the pool with the I/O thread that watches its socket. It stays on that thread
// for its whole life: a statement from another thread runs there and its coroutine is resumed at
// home, which costs less than moving the socket (a dup() and two epoll_ctl calls, under a lock
// the kernel takes for the whole epoll set).
struct PgDatabase::Held {
  std::unique_ptr<PgConnection> connection;  // null: the right to open one
  asio::io_context* io = nullptr;

  // Where a statement on it runs for a caller at `caller`.
  Place place_for(const Place& caller) const {
    const bool same_thread = io == &caller.io && caller.resume == Resume::where_completed;
    return {*io, same_thread ? Resume::where_completed : Resume::at_home};
  }
};

// At most `max` connections, idle ones kept for the next statement. A statement that finds all in
// use waits for one to come back; a connection that broke (the server dropped it or went away) is
// not given back but replaced by a fresh one when next needed. Having a connection, by waiting or
// by opening one, takes at most `longest_wait`; a waiter whose time ran out leaves the queue, so
// no connection given back later runs its statements.
class PgDatabase::Pool {
  using Place = PgDatabase::Place;
  using Held = PgDatabase::Held;
  // How long a waiter may be passed over for waiters on the thread of the connection given back:
  // a few statements' time, well below anything a client notices.
  static constexpr std::chrono::milliseconds longest_pass_over{2};

 public:
  Pool(std::string conninfo, std::size_t max, std::chrono::milliseconds longest_wait)
      : conninfo_(std::move(conninfo)), max_(max), longest_wait_(longest_wait) {}

  // Idle connections wait on no statement; they close here, while the I/O threads still run.
  ~Pool() { idle_.clear(); }

  // A connection for a statement or a unit of a caller on `place.io`: an idle one watched from
  // that thread; else a new one there, while fewer than `max` are open; else an idle one of
  // another thread; else the next one given back, if one is within `longest_wait`.
  Task<PgResult<Held>> acquire(const Place& place) {
    asio::io_context& io = place.io;
    const auto deadline = std::chrono::steady_clock::now() + longest_wait_;
    auto granted = co_await suspend_until<std::optional<Held>>(
        [&](Completion<std::optional<Held>> done) {
          std::unique_lock guard(lock_);
          for (;;) {
            Held held = take_idle_locked(io, open_ < max_);
            if (!held.connection) break;
            if (!held.connection->ended_by_server()) {
              guard.unlock();
              return done(std::move(held));
            }
            // After a server restart every idle connection is gone: none of them fails a request.
            --open_;
            guard.unlock();
            held.connection.reset();
            guard.lock();
          }
          if (open_ < max_) {
            ++open_;
            guard.unlock();
            return done(Held{nullptr, &io});
          }
          // Checked and queued under one lock, so that no connection given back in between is missed.
          auto give_up = std::make_shared<asio::steady_timer>(io, deadline);
          waiters_.push_back({&io, done, std::chrono::steady_clock::now(), give_up});
          metrics::add(metrics::Count::pg_waits_begun);
          give_up->async_wait([this, give_up](const boost::system::error_code& cancelled) {
            if (!cancelled) leave_queue(give_up.get());
          });
        },
        place.resume);
    if (!granted)
      co_return fail(PgError{"no connection to the database came free within " +
                                 std::to_string(longest_wait_.count()) + " ms",
                             {}, false});
    if (granted->connection) co_return std::move(*granted);
    co_return co_await open(place, deadline);
  }

  // Gives a connection back after a statement or a unit: to a statement waiting on the thread
  // that watches it, else (or when the longest waiting one has waited too long) to the longest
  // waiting one, else to the idle ones. One that broke (the
  // server dropped it or went away) or was left inside a transaction is closed; its place goes to
  // the waiter, or to the next opener.
  void release(Held held) {
    const bool usable = held.connection && !held.connection->broken() && !held.connection->in_transaction();
    if (!usable) held.connection.reset();
    std::optional<Waiting> waiting;
    {
      std::lock_guard guard(lock_);
      if (waiters_.empty()) {
        if (usable) idle_[held.io].push_back(std::move(held.connection));
        else --open_;
        return;
      }
      // A waiter on the connection's own thread is served first, which spares two hand-overs
      // between threads; once the longest waiting one has waited `longest_pass_over`, it is.
      auto chosen = waiters_.begin();
      if (std::chrono::steady_clock::now() - chosen->since < longest_pass_over)
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
          if (it->io == held.io) {
            chosen = it;
            break;
          }
      waiting = std::move(*chosen);
      waiters_.erase(chosen);
    }
    metrics::add(metrics::Count::pg_waits_ended);
    // The waiter goes on on its own I/O thread, with this connection or with the right to open one;
    // its timer is stopped there, the thread that waits on it.
    if (!usable) held.io = waiting->io;
    asio::post(*waiting->io, [done = waiting->done, give_up = waiting->give_up, held = std::move(held)]() mutable {
      give_up->cancel();
      done(std::move(held));
    });
  }

  std::size_t open_count() const {
    std::lock_guard guard(lock_);
    return open_;
  }

 private:
  struct Waiting {
    asio::io_context* io;
    Completion<std::optional<Held>> done;
    std::chrono::steady_clock::time_point since;
    std::shared_ptr<asio::steady_timer> give_up;  // at the waiter's deadline, on its thread
  };

  // The waiter of `timer` gives up, unless a connection given back has been handed to it already.
  void leave_queue(const asio::steady_timer* timer) {
    std::optional<Completion<std::optional<Held>>> expired;
    {
      std::lock_guard guard(lock_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        if (it->give_up.get() == timer) {
          expired = it->done;
          waiters_.erase(it);
          break;
        }
    }
    if (!expired) return;
    metrics::add(metrics::Count::pg_waits_ended);
    (*expired)(std::nullopt);
  }

  // The most recently used idle connection watched from `io`; when there is none and
  // `same_io_only` is false, one watched from another I/O thread. Empty when there is none.
  Held take_idle_locked(asio::io_context& io, bool same_io_only) {
    auto take_from = [](asio::io_context* from, std::vector<std::unique_ptr<PgConnection>>& list) {
      Held held{std::move(list.back()), from};
      list.pop_back();
      return held;
    };
    if (auto here = idle_.find(&io); here != idle_.end() && !here->second.empty()) return take_from(&io, here->second);
    if (same_io_only) return {};
    for (auto& [other, list] : idle_)
      if (!list.empty()) return take_from(other, list);
    return {};
  }

  // Opens a connection in what is left of the caller's wait.
  Task<PgResult<Held>> open(const Place& place, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto opened = co_await suspend_until<PgResult<std::unique_ptr<PgConnection>>>(
        [&](Completion<PgResult<std::unique_ptr<PgConnection>>> done) {
          PgConnection::open(
              place.io, conninfo_, [done](PgResult<std::unique_ptr<PgConnection>> c) { done(std::move(c)); }, left);
        },
        place.resume);
    if (!opened) {
      release(Held{nullptr, &place.io});  // the place it held goes to a waiter, or is free again
      co_return fail(std::move(opened.error()));
    }
    co_return Held{std::move(*opened), &place.io};
  }

  const std::string conninfo_;
  const std::size_t max_;
  const std::chrono::milliseconds longest_wait_;
  mutable std::mutex lock_;
  // By the I/O thread that watches them.
  std::unordered_map<asio::io_context*, std::vector<std::unique_ptr<PgConnection>>> idle_;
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

PgDatabase::PgDatabase(std::string conninfo, std::size_t max_connections, std::chrono::milliseconds connection_wait,
                       std::chrono::milliseconds resolution_limit)
    : conninfo_(conninfo),
      resolution_limit_(resolution_limit),
      pool_(std::make_unique<Pool>(conninfo, max_connections, connection_wait)),
      read_lanes_(std::make_unique<PgReadLanes>(std::move(conninfo))) {}

PgDatabase::~PgDatabase() {
  read_lanes_.reset();
  pool_.reset();  // closes the idle connections while their I/O threads still run
  own_io_.reset();
}

PgDatabase::Place PgDatabase::place_for(Executor& home) {
  // Connections kept between statements stay only on I/O threads that run for the whole process.
  if (frame::IoExecutor* io = frame::io_home_of(home); io && io->lifetime() == frame::IoLifetime::whole_process)
    return {io->context(), Resume::where_completed};
  std::call_once(own_io_started_, [this] { own_io_ = std::make_unique<OwnIo>(); });
  return {own_io_->io, Resume::at_home};
}

std::size_t PgDatabase::open_connections() const { return pool_->open_count(); }
std::size_t PgDatabase::open_read_connections() const { return read_lanes_->open_connections(); }

// One statement on a connection of its own, given back as soon as the whole result has arrived:
// the connection serves the next statement while this one's rows are read.
Task<PgResult<PgRows>> PgDatabase::run_alone(std::string_view sql, const ParamList& params) {
  if (auto refused = unstorable_parameter(params)) co_return fail(PgError{std::move(*refused), {}, false});
  const Place caller = place_for(co_await this_home());
  auto held = co_await pool_->acquire(caller);
  if (!held) co_return fail(std::move(held.error()));
  metrics::add(metrics::Count::pg_connections_taken);
  const Place place = held->place_for(caller);
  auto rows = co_await run_on(*held->connection, place, sql, params);
  pool_->release(std::move(*held));
  metrics::add(metrics::Count::pg_connections_given_back);
  co_return rows;
}

// A single read on the read connection of the caller's I/O thread, pipelined behind its other reads.
Task<PgResult<PgRows>> PgDatabase::run_read(std::string_view sql, const ParamList& params) {
  if (auto refused = unstorable_parameter(params)) co_return fail(PgError{std::move(*refused), {}, false});
  const Place caller = place_for(co_await this_home());
  PgReadLane& lane = read_lanes_->lane_for(caller.io);
  const bool same_thread = &lane.io() == &caller.io && caller.resume == Resume::where_completed;
  co_return co_await suspend_until<PgResult<PgRows>>(
      [&](Completion<PgResult<PgRows>> done) {
        lane.read(sql, std::vector<PgParam>(params.begin(), params.end()),
                  [done](PgResult<PgRows> rows) { done(std::move(rows)); });
      },
      same_thread ? Resume::where_completed : Resume::at_home);
}

Task<DbResult<void>> PgDatabase::run_query(std::string_view sql, ParamList params, RowReader read) {
  // (Two awaits in one conditional expression are miscompiled by GCC 12: each branch is its own statement.)
  PgResult<PgRows> rows = PgRows();
  if (is_single_read(sql)) rows = co_await run_read(sql, params);
  else rows = co_await run_alone(sql, params);
  if (!rows) co_return fail(db_error(rows.error()));
  RowsCursor cursor(*rows);
  co_return read(cursor);
}

// The server itself, on a connection opened for the check and closed after it: behind no read on
// a read connection and no unit in the pool. A table another session locks (an operator's LOCK
// TABLE) fails that table's requests after lock_timeout and must not take every process out of
// rotation meanwhile; a server that takes no new connection (max_connections reached, a failover
// under way) is not ready. One open per check: a balancer checks a process about twice a second.
Task<DbResult<void>> PgDatabase::reach() {
  const Place place = place_for(co_await this_home());
  auto opened = co_await suspend_until<PgResult<std::unique_ptr<PgConnection>>>(
      [&](Completion<PgResult<std::unique_ptr<PgConnection>>> done) {
        PgConnection::open(
            place.io, conninfo_, [done](PgResult<std::unique_ptr<PgConnection>> c) { done(std::move(c)); },
            reach_connect_limit);
      },
      place.resume);
  if (!opened) co_return fail(db_error(opened.error()));
  auto answered = co_await run_on(**opened, place, "SELECT 1", {});
  if (!answered) co_return fail(db_error(answered.error()));
  co_return DbResult<void>{};
}

// A unit on a connection of its own, given back once the transaction has ended.
Task<UnitResult> PgDatabase::write(WriteUnit unit) {
  // Before the unit begins: a statement that the server would refuse for its text fails the unit
  // as itself, and nothing before it has drawn an id.
  for (std::size_t i = 0; i < unit.size(); ++i)
    if (auto refused = unstorable_parameter(unit[i].params)) co_return fail(UnitError{i, DbError{std::move(*refused), 0}});
  const Place caller = place_for(co_await this_home());
  auto held = co_await pool_->acquire(caller);
  if (!held) co_return fail(UnitError{std::nullopt, db_error(held.error())});
  metrics::add(metrics::Count::pg_connections_taken);
  const Place place = held->place_for(caller);
  std::optional<LostCommit> lost;
  auto outcome = co_await run_transaction(*held->connection, place, unit, lost);
  // A broken connection is closed here, and its place is free for others while this unit asks.
  pool_->release(std::move(*held));
  metrics::add(metrics::Count::pg_connections_given_back);
  if (lost) outcome = co_await outcome_of_lost_commit(place, Resolving{conninfo_, resolution_limit_}, *lost);
  co_return outcome;
}

}  // namespace vemra::storage::pg
