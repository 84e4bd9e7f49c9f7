#pragma once
// Reads that do not queue behind the pool: each I/O thread sends its single read statements on a
// connection of its own in libpq's pipeline mode. A read is sent as soon as it is asked for, behind
// the reads already on their way, and the results come back in the order sent, so that a read
// neither waits for a pooled connection to come free nor pays a round trip alone: the results of
// many reads arrive in one wake-up of the thread.
//
// Each read is a sync point of its own (an implicit transaction of one statement, as on a pooled
// connection): a read that fails leaves the next ones unharmed. When the connection breaks, the
// reads on their way are sent again on a fresh one (a read changes nothing, so sending it twice is
// harmless); a read whose second connection breaks too, or that finds no server within the open's
// time limit, fails with the connection's error.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/postgres/pg_connection.hpp"

namespace vemra::storage::pg {

// Read connections one process opens at most: one per I/O thread up to this many, further threads
// share them. Together with the pool's `max_pg_connections` it is what a process asks of the
// server's max_connections.
inline constexpr std::size_t max_pg_read_connections = 16;

// Whether `sql` is a statement the read lanes may take: a SELECT, which may be sent again after
// its connection broke. Anything else goes through the pool.
bool is_single_read(std::string_view sql);

// One pipelined read connection, driven on one io_context that one thread runs (an I/O thread's).
// Opened at the first read, and again at the first read after it broke.
class PgReadLane {
 public:
  PgReadLane(boost::asio::io_context& io, std::string conninfo);
  // Reads still on their way fail with "connection closed while a statement was in progress".
  // Destroy the lane before its io_context stops running.
  ~PgReadLane();
  PgReadLane(const PgReadLane&) = delete;
  PgReadLane& operator=(const PgReadLane&) = delete;

  // Runs one read from any thread; `done` is called on the lane's thread, possibly before this
  // returns when called there. The texts `params` view stay the caller's until `done`.
  void read(std::string_view sql, std::vector<PgParam> params, Callback<PgResult<PgRows>> done);

  boost::asio::io_context& io() const { return io_; }
  // Read connections open now (0 or 1); for tests.
  std::size_t open_connections() const;

  struct State;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<State> state_;
};

// The lanes of one database: the one of the caller's I/O thread, made at its first read.
class PgReadLanes {
 public:
  PgReadLanes(std::string conninfo, std::size_t max_lanes = max_pg_read_connections);
  ~PgReadLanes();
  PgReadLanes(const PgReadLanes&) = delete;
  PgReadLanes& operator=(const PgReadLanes&) = delete;

  // The lane for a caller on `io`: its own, or, past the limit, one of another thread's.
  PgReadLane& lane_for(boost::asio::io_context& io);
  std::size_t open_connections() const;

 private:
  const std::string conninfo_;
  const std::size_t max_;
  // Tells this set from an earlier one at the same address in a thread's cached lookup.
  const std::uint64_t serial_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<PgReadLane>> lanes_;
  std::unordered_map<boost::asio::io_context*, PgReadLane*> by_io_;
};

}  // namespace vemra::storage::pg
