#pragma once
// What became of a unit whose connection broke during its COMMIT. The server may have carried the
// COMMIT out with only its reply lost, or never have seen it; so the engine asks the primary, on a
// new connection (after a failover the connection string leads it to the promoted standby), for
// the status of the unit's transaction by its id, learnt before the COMMIT was sent.
//
// A transaction id alone can mislead after a failover: a promoted standby that never received the
// unit's transaction continues the id counter from what it had replayed, and may hand the same id
// to a new, unrelated transaction. A committed status counts as the unit's only where that cannot
// be: the unit's own row is there carrying the id as its xmin, or, for a unit that names no row,
// the server is on the timeline the unit began on (no promotion in between).
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "frame/base/task.hpp"
#include "storage/database.hpp"

namespace vemra::storage::pg {

// How long a unit whose commit's reply was lost goes on asking before it fails with its outcome
// unknown: longer than a failover, so that a commit the standby had received is found there once
// it serves writes. pg_auto_failover with its default timing takes about 40 s from a lost primary
// to a promoted standby (20 s to call it unhealthy, then up to 30 s for it to stop writing); the
// shop's own cluster shortens that to about 10 s. The request is still answered by the API before
// the balancer's 90 s `timeout server`, with the 500 for its step.
inline constexpr std::chrono::seconds commit_resolution_limit{45};

// What the engine knows of a unit's transaction before its COMMIT.
struct PendingCommit {
  std::string xid;       // pg_current_xact_id(): 64 bits, epoch and id, as decimal text
  std::string timeline;  // the server's timeline when the unit began, as in a WAL file's name
  // The row the unit inserts, and its key's value; none when the unit names no row.
  std::optional<InsertedRow> row;
  Param key;
};

enum class CommitOutcome {
  committed,      // the unit is kept
  not_committed,  // rolled back, or never seen by the server that now serves writes
  unknown,        // not known within the limit, or not knowable at all
};

// Asks, one new connection after another to the server `conninfo` names, until the outcome is
// known or `limit` has passed. Waits on `io` and goes on as `resume` says.
Task<CommitOutcome> resolve_commit(boost::asio::io_context& io, Resume resume, const std::string& conninfo,
                                   const PendingCommit& pending, std::chrono::milliseconds limit);

// The log line for an outcome still unknown at the limit, naming the unit's row by its key (an
// order by its uuid, an account by its e-mail) and its transaction, so that an operator can look.
std::string unknown_commit_line(const PendingCommit& pending, std::chrono::milliseconds limit);

}  // namespace vemra::storage::pg
