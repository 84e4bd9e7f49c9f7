#pragma once
// `db` on a PostgreSQL server shared by several API processes. Statements run on I/O threads, for
// the most part on that of the calling coroutine's home (a thread of the database's own for a
// caller that has none), over a bounded pool of non-blocking connections; a wait for the
// server holds no thread. A single read statement goes instead on its I/O thread's read connection,
// pipelined behind the thread's other reads (pg_read_lane.hpp). A unit of work is one transaction, kept whole or not at all; PostgreSQL
// orders conflicting writes itself and commits concurrent transactions together, so no writer of
// our own stands in between.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "storage/database.hpp"
#include "storage/postgres/commit_resolution.hpp"
#include "storage/postgres/pg_limits.hpp"
#include "storage/postgres/pg_rows.hpp"

namespace vemra::storage::pg {

class PgReadLanes;

// Connections of the pool one process opens at most, for units and statements that are no single
// read; the read connections (max_pg_read_connections) come on top. A statement takes well under
// a millisecond of the server's time, so a process rarely has this many in use.
inline constexpr std::size_t max_pg_connections = 16;

// How long a readiness check's own connection may take to open: a little past what a balancer's
// check waits (about a second), so that an open the check gave up on does not linger.
inline constexpr std::chrono::milliseconds reach_connect_limit{2000};

class PgDatabase final : public Database {
 public:
  // Prepares the handle for the server named by `conninfo`; connects on demand. A statement or a
  // unit that has no connection within `connection_wait` fails without running; a unit whose
  // connection broke during its COMMIT asks for its outcome for at most `resolution_limit`.
  explicit PgDatabase(std::string conninfo, std::size_t max_connections = max_pg_connections,
                      std::chrono::milliseconds connection_wait = connection_wait_limit,
                      std::chrono::milliseconds resolution_limit = commit_resolution_limit);
  ~PgDatabase() override;
  // "SELECT 1" on a connection opened for the check (see the definition).
  Task<DbResult<void>> reach() override;
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  // Also what `execute` does: a single statement is a unit as well, so that its commit's outcome
  // can be found out like any unit's.
  Task<UnitResult> write(WriteUnit unit) override;

  // Connections of the pool open now, idle or in use; and the read connections open now.
  std::size_t open_connections() const;
  std::size_t open_read_connections() const;

  class Pool;
  struct Place;
  struct Held;

 protected:
  Task<DbResult<void>> run_query(std::string_view sql, ParamList params, RowReader read) override;

 private:
  struct OwnIo;
  Place place_for(Executor& home);
  Task<PgResult<PgRows>> run_alone(std::string_view sql, const ParamList& params);
  Task<PgResult<PgRows>> run_read(std::string_view sql, const ParamList& params);

  const std::string conninfo_;
  const std::chrono::milliseconds resolution_limit_;
  std::once_flag own_io_started_;
  std::unique_ptr<OwnIo> own_io_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<PgReadLanes> read_lanes_;
};

}  // namespace vemra::storage::pg
