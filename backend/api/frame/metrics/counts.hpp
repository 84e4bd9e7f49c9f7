#pragma once
// What the process counts about itself, for the admin port's /metrics. Counting is on only when
// the admin port is open (nobody could read the counts otherwise): with it off every recording
// call is one test of a flag set at start-up, and the server does what it did before.
//
// No lock and no shared atomic on the request path: every thread that records has a shard of its
// own, made at its first recording, and only that thread writes it, so an increment is a plain load
// and store of a relaxed atomic (no locked instruction, no cache line another core writes). A
// scrape sums the shards. A request may end on another thread than the one it began on (the reply
// goes out from the thread that finished it), so what is "in flight" is a difference of two sums,
// never a gauge that goes up and down.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vemra::metrics {

// One counter of one shard. Only its shard's thread writes it; a scrape reads it from another.
class Cell {
 public:
  void add(std::uint64_t n) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Upper bounds of a histogram's buckets, in the unit it observes (nanoseconds for times); the last
// bucket, above every bound, is +Inf.
template <std::size_t N>
using Bounds = std::array<std::uint64_t, N>;

// Request, call and commit times, 25 µs to 10 s: a preflight or a listing from memory takes tens of
// microseconds in the server, a login's Argon2 hash tens of milliseconds, and a payment service
// that hangs is cut off by the client's own limits after seconds.
inline constexpr Bounds<18> time_bounds_ns{25'000,        50'000,        100'000,       250'000,
                                           500'000,       1'000'000,     2'500'000,     5'000'000,
                                           10'000'000,    25'000'000,    50'000'000,    100'000'000,
                                           250'000'000,   500'000'000,   1'000'000'000, 2'500'000'000,
                                           5'000'000'000, 10'000'000'000};
// Units in one SQLite commit: powers of two up to the writer's own limit of 512 a commit.
inline constexpr Bounds<10> batch_bounds{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

// One histogram of one shard: a count per bucket (not cumulative: one add per observation), and
// the sum of what was observed.
template <std::size_t N>
class HistogramCells {
 public:
  static constexpr std::size_t bucket_count = N + 1;
  void observe(const Bounds<N>& bounds, std::uint64_t value) {
    std::size_t bucket = 0;
    while (bucket < N && value > bounds[bucket]) ++bucket;
    buckets_[bucket].add(1);
    sum_.add(value);
  }
  std::uint64_t bucket(std::size_t i) const { return buckets_[i].read(); }
  std::uint64_t sum() const { return sum_.read(); }

 private:
  std::array<Cell, bucket_count> buckets_;
  Cell sum_;
};

// The routes a request is counted under: the paths of the route table, as sent (before the query),
// and one name for every other target, so that the labels stay a fixed few.
inline constexpr std::size_t max_routes = 8;
inline constexpr std::string_view other_route = "other";

enum class MethodClass : std::size_t { get, head, post, options, other, count };
inline constexpr std::array<std::string_view, 5> method_names{"GET", "HEAD", "POST", "OPTIONS", "other"};
MethodClass method_class(std::string_view method);

// The statuses the server and its handlers answer with; any other is counted as "other", and a
// request whose handler stopped abnormally (no reply at all) as "none".
inline constexpr std::array<int, 15> known_statuses{200, 201, 204, 301, 400, 401, 403, 404,
                                                    405, 409, 413, 431, 500, 501, 503};
inline constexpr std::size_t status_slots = known_statuses.size() + 2;
inline constexpr std::size_t other_status = known_statuses.size();
inline constexpr std::size_t no_reply_status = known_statuses.size() + 1;
std::size_t status_slot(int status);

// Plain counters, each summed over the shards.
enum class Count : std::size_t {
  requests_begun,            // requests read far enough to be answered
  connections_opened,        // on PORT
  connections_closed,
  bytes_received,            // on PORT's connections, heads and bodies
  bytes_sent,
  pg_connections_taken,      // out of the PostgreSQL pool for a statement or a unit
  pg_connections_given_back,
  pg_waits_begun,            // statements that found every connection in use
  pg_waits_ended,
  hashes_queued,             // password hashes and verifications handed to the hash threads
  hashes_begun,
  hashes_ended,
  count
};

enum class UnitOutcome : std::size_t { committed, statement_failed, failed, count };
inline constexpr std::array<std::string_view, 3> unit_outcome_names{"committed", "statement_failed", "failed"};

enum class StatementKind : std::size_t { execute, query, count };
inline constexpr std::array<std::string_view, 2> statement_kind_names{"execute", "query"};
enum class Outcome : std::size_t { ok, failed, count };
inline constexpr std::array<std::string_view, 2> outcome_names{"ok", "failed"};

enum class PaymentCall : std::size_t { pay, check_pay, count };
inline constexpr std::array<std::string_view, 2> payment_call_names{"/pay", "/check_pay"};
// A call's outcome: ok, or the stage it failed at.
enum class CallOutcome : std::size_t { ok, request_body, sending, reply_reading, count };
inline constexpr std::array<std::string_view, 4> call_outcome_names{"ok", "request_body", "sending", "reply_reading"};

template <class E>
constexpr std::size_t size_of() {
  return static_cast<std::size_t>(E::count);
}
template <class E>
constexpr std::size_t at(E e) {
  return static_cast<std::size_t>(e);
}

// Everything one thread has counted. Aligned so that no two shards share a cache line.
struct alignas(64) Shard {
  std::array<Cell, size_of<Count>()> counts;
  // [route][method class][status slot]
  std::array<std::array<std::array<Cell, status_slots>, size_of<MethodClass>()>, max_routes + 1> requests;
  std::array<HistogramCells<time_bounds_ns.size()>, max_routes + 1> request_seconds;
  std::array<Cell, size_of<UnitOutcome>()> db_units;
  std::array<std::array<Cell, size_of<Outcome>()>, size_of<StatementKind>()> db_statements;
  HistogramCells<batch_bounds.size()> sqlite_batch_units;
  HistogramCells<time_bounds_ns.size()> sqlite_commit_seconds;
  std::array<std::array<Cell, size_of<CallOutcome>()>, size_of<PaymentCall>()> payment_calls;
  std::array<HistogramCells<time_bounds_ns.size()>, size_of<PaymentCall>()> payment_seconds;
};

namespace detail {
// Set once at start-up, before the server's threads start; only read afterwards. Atomic because
// threads that started earlier (the SQLite writer) read it too; a relaxed load is a plain load.
inline std::atomic<bool> counting{false};
Shard& make_shard_for_this_thread();
inline thread_local Shard* this_thread_shard = nullptr;
}  // namespace detail

// Whether anything is counted: the admin port is open.
inline bool counting() { return detail::counting.load(std::memory_order_relaxed); }

// This thread's shard; only when counting.
inline Shard& shard() {
  Shard* mine = detail::this_thread_shard;
  return mine ? *mine : detail::make_shard_for_this_thread();
}

// Turns counting on, with the route table's paths as the routes' names (at most max_routes; any
// further path is counted as other). Before the server's threads start.
void start_counting(std::vector<std::string> route_paths);

// The route a request target is counted under: its index among the route paths, or the slot of
// other (max_routes).
std::size_t route_slot(std::string_view target);
const std::vector<std::string>& route_names();

// When counting began, as Unix time in seconds: the process's start time.
double start_time_seconds();

// Calls `visit` with every shard made so far, under the lock that guards their list (taken once
// per thread's first recording, and by scrapes: never on the request path).
void for_each_shard(const std::function<void(const Shard&)>& visit);

inline void add(Count which, std::uint64_t n = 1) {
  if (counting()) shard().counts[at(which)].add(n);
}

// Nanoseconds since `since`, never negative.
inline std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count());
}

}  // namespace vemra::metrics
