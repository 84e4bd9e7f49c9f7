#include "storage/postgres/commit_resolution.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "frame/base/backoff.hpp"
#include "frame/base/json_escape.hpp"
#include "storage/postgres/pg_connection.hpp"
#include "storage/postgres/real_affinity.hpp"

namespace vemra::storage::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// pg_xact_status's refusal of an id beyond any the server has handed out: it never saw the
// transaction. (SQLSTATE invalid_parameter_value; the statement below raises it nowhere else.)
constexpr std::string_view id_in_the_future = "22023";

// Whether the server serves writes, the transaction's status ('committed', 'aborted', 'in
// progress', or 'forgotten' where the server no longer knows so old an id) and the server's
// timeline. A standby has no WAL insert position to name its timeline by, and needs none.
constexpr std::string_view status_query =
    "SELECT pg_is_in_recovery(), COALESCE(pg_xact_status(?::xid8), 'forgotten'), "
    "CASE WHEN pg_is_in_recovery() THEN '' ELSE substr(pg_walfile_name(pg_current_wal_insert_lsn()), 1, 8) END";

// Whether the unit's row is there, written by a transaction with the unit's id: the row's xmin
// holds the id's lower 32 bits. Table and column are the callers' fixed names. It is a statement of
// its own, after the status: its snapshot, taken once the transaction has ended, sees the row if
// the transaction wrote it (one taken while it was still ending would not).
//
// The key is compared twice, as text and by the SHA-256 of its bytes, so that the lookup finds an
// index whichever way the table's key is kept unique (long keys by the digest); the digest of
// equal texts is equal, so the answer is the same.
std::string own_row_query(const InsertedRow& row) {
  const std::string column(row.key_column);
  return "SELECT EXISTS (SELECT 1 FROM " + std::string(row.table) + " WHERE sha256(" + column +
         "::bytea) = sha256(?::bytea) AND " + column + " = ? AND xmin = xid(?::xid8))";
}

// Runs `start`, which is handed a callback, and gives what the callback was called with; nothing
// when `deadline` comes first, after which a late call is dropped.
template <class T, class Start>
Task<std::optional<T>> before_deadline(asio::io_context& io, Resume resume, Clock::time_point deadline, Start start) {
  struct Race {
    explicit Race(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    std::atomic<bool> settled{false};
    std::optional<Completion<std::optional<T>>> done;
  };
  auto race = std::make_shared<Race>(io);
  co_return co_await suspend_until<std::optional<T>>(
      [&](Completion<std::optional<T>> done) {
        race->done.emplace(done);
        race->timer.expires_at(deadline);
        race->timer.async_wait([race](const boost::system::error_code&) {
          if (!race->settled.exchange(true)) (*race->done)(std::nullopt);
        });
        start([race](T value) {
          if (race->settled.exchange(true)) return;
          // The timer is the io_context's to touch; its callback, once cancelled, does nothing.
          asio::post(race->timer.get_executor(), [race] { race->timer.cancel(); });
          (*race->done)(std::move(value));
        });
      },
      resume);
}

Task<> pause(asio::io_context& io, Resume resume, std::chrono::milliseconds delay) {
  asio::steady_timer timer(io, delay);
  (void)co_await suspend_until<boost::system::error_code>(
      [&](Completion<boost::system::error_code> done) {
        timer.async_wait([done](const boost::system::error_code& ec) { done(ec); });
      },
      resume);
}

// One statement on `connection`; nothing when `deadline` comes first.
Task<std::optional<PgResult<PgRows>>> run_before(PgConnection& connection, asio::io_context& io, Resume resume,
                                                 Clock::time_point deadline, std::string_view sql,
                                                 std::vector<PgParam> params) {
  co_return co_await before_deadline<PgResult<PgRows>>(io, resume, deadline, [&](auto done) {
    connection.run(io, sql, std::move(params), std::move(done));
  });
}

// One question on a new connection: the outcome, or nothing when it is worth asking again (no
// server serving writes yet, the transaction still in progress, the connection failed).
Task<std::optional<CommitOutcome>> ask_once(asio::io_context& io, Resume resume, const std::string& conninfo,
                                            const PendingCommit& pending, Clock::time_point deadline) {
  using Opened = PgResult<std::unique_ptr<PgConnection>>;
  auto opened = co_await before_deadline<Opened>(io, resume, deadline, [&](auto done) {
    PgConnection::open(io, conninfo, std::move(done));
  });
  if (!opened || !*opened) co_return std::nullopt;
  const std::unique_ptr<PgConnection> connection = std::move(**opened);

  std::vector<PgParam> by_id{std::string_view(pending.xid)};
  auto asked = co_await run_before(*connection, io, resume, deadline, status_query, std::move(by_id));
  if (!asked) co_return std::nullopt;
  if (!*asked) {
    if ((*asked).error().sqlstate == id_in_the_future) co_return CommitOutcome::not_committed;
    co_return std::nullopt;
  }
  const PgRows& rows = **asked;
  const auto in_recovery = rows.integer(0, 0);
  const auto status = rows.text(0, 1);
  const auto timeline = rows.text(0, 2);
  if (!in_recovery || !status || !timeline || *in_recovery != 0) co_return std::nullopt;
  if (*status == "in progress") co_return std::nullopt;
  if (*status == "aborted") co_return CommitOutcome::not_committed;
  if (*status != "committed") co_return CommitOutcome::unknown;
  // Committed by a transaction with the unit's id: the unit's, unless the id was handed out again.
  if (pending.row) {
    const std::string sql = own_row_query(*pending.row);
    std::vector<PgParam> by_key_and_id{pending.key, pending.key, std::string_view(pending.xid)};
    auto found = co_await run_before(*connection, io, resume, deadline, sql, std::move(by_key_and_id));
    if (!found || !*found) co_return std::nullopt;
    const auto row_is_the_units = (*found)->integer(0, 0);
    if (!row_is_the_units) co_return std::nullopt;
    co_return *row_is_the_units != 0 ? CommitOutcome::committed : CommitOutcome::not_committed;
  }
  // With no row to look for, only an unbroken history vouches for the id.
  co_return *timeline == pending.timeline ? CommitOutcome::committed : CommitOutcome::unknown;
}

std::string key_text(const Param& key) {
  if (const auto* text = std::get_if<std::string_view>(&key)) return frame::json_quoted(*text);
  if (const auto* integer = std::get_if<std::int64_t>(&key)) return std::to_string(*integer);
  const double real = std::get<double>(key);
  return std::isfinite(real) ? shortest_decimal(real) : std::to_string(real);
}

}  // namespace

Task<CommitOutcome> resolve_commit(asio::io_context& io, Resume resume, const std::string& conninfo,
                                   const PendingCommit& pending, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  frame::Backoff backoff;
  for (;;) {
    if (auto known = co_await ask_once(io, resume, conninfo, pending, deadline)) co_return *known;
    // The last question is asked at the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return CommitOutcome::unknown;
    co_await pause(io, resume, std::min(backoff.next_delay(), left));
  }
}

std::string unknown_commit_line(const PendingCommit& pending, std::chrono::milliseconds limit) {
  std::string line = "database: a unit's connection broke during its COMMIT and whether it committed is unknown after ";
  line += std::to_string(limit.count()) + " ms: ";
  if (pending.row)
    line += "the row of " + std::string(pending.row->table) + " with " + std::string(pending.row->key_column) + " " +
            key_text(pending.key) + ", ";
  line += "transaction " + pending.xid + "; look for it before the client retries";
  return line;
}

}  // namespace vemra::storage::pg
