#pragma once
// How long a request may wait on PostgreSQL, and the session settings that hold the server to it.
// Every wait has a limit, so that a request is answered by the API (with its step's 500) before
// the balancer in front gives up on it, and a unit whose request was answered with a failure can
// no longer commit: its transaction ended before the reply went out.
//
// The whole bound for the database part of one request, the longest the API holds a request for:
//   connection_wait_limit + unit_start_limit + statement_timeout = 10 + 10 + 10 = 30 s
// (a single statement: connection_wait_limit + statement_timeout = 20 s). With the payment
// service's whole call (60 s) before or after the one statement of /api/pay and /api/check_pay,
// 60 + 20 = 80 s; a write whose COMMIT lost its connection then asks for its outcome for at most
// commit_resolution_limit (45 s): 125 s, below the balancer's `timeout server` of 130 s
// (scripts/balancer-config).
#include <chrono>
#include <string>
#include <string_view>

#include "storage/postgres/pg_conninfo.hpp"
#include "storage/postgres/pg_error.hpp"

namespace vemra::storage::pg {

// A statement that meets a lock another session holds (an operator's LOCK TABLE, another
// transaction's row) waits this long, then fails with its step's 500: as long as a SQLite
// statement waits for a file another process holds (its busy_timeout), so that both engines keep
// the same promise.
inline constexpr std::chrono::milliseconds lock_timeout{5000};

// A statement runs at most this long on the server, its lock waits included; PostgreSQL cancels
// it then and the transaction rolls back. Twice lock_timeout, so that a lock wait ends by its own
// error first and a statement that waited out most of it still has time to run; the shop's
// statements take milliseconds, the listing of 100,000 accounts well under a second.
inline constexpr std::chrono::milliseconds statement_timeout{10000};

// A request waits at most this long to have a connection of the pool, whether it waits for one
// given back or opens a new one. Twice lock_timeout: behind a pool whose connections all wait on
// a lock, a request for another table has one as soon as the first of them gives up, within
// lock_timeout; past this it is answered with its step's 500 and its statements never run.
inline constexpr std::chrono::milliseconds connection_wait_limit{10000};

// A unit's statements, COMMIT included, begin within this long of its BEGIN; each is held to
// statement_timeout by the server, so a unit of any length ends within twice this. One that runs
// out is rolled back without its COMMIT.
inline constexpr std::chrono::milliseconds unit_start_limit = statement_timeout;

// The two settings above as the server's `options`, placed before the ones the connection string
// gives: a shorter lock_timeout or statement_timeout given there comes later and wins.
std::string with_session_limits(std::string_view given_options);

// A lock_timeout or statement_timeout that the string's `options` set (as `-c name=value`,
// `-cname=value` or `--name=value`) is kept when it is no longer than the limit above: requests
// are answered sooner, with the same replies. A longer one, or 0 (no limit at all), would let a
// request wait past the balancer and is refused here, with the setting and the limit named, as is
// a value that cannot be read as a time.
PgResult<void> check_session_limits(const Conninfo& conninfo);

}  // namespace vemra::storage::pg
