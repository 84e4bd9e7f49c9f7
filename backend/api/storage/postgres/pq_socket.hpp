#pragma once
// Watching a libpq connection's socket with Asio, without taking it from libpq: Asio gets a
// duplicate of the descriptor, so that closing its watcher leaves libpq's own open.
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "storage/postgres/pg_error_text.hpp"

namespace vemra::storage::pg {

// Sets `socket` to watch `connection`'s socket on `executor`; the failure otherwise.
template <class Executor>
std::optional<PgError> watch_pq_socket(PGconn* connection, std::string_view password, Executor& executor,
                                       std::optional<boost::asio::posix::stream_descriptor>& socket) {
  const int fd = PQsocket(connection);
  if (fd < 0) return connection_error_of(connection, password);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return PgError{"cannot watch the PostgreSQL socket: " + std::string(std::strerror(errno)), {}, true};
  boost::system::error_code failed;
  socket.emplace(executor);
  socket->assign(copy, failed);
  if (failed) {
    ::close(copy);
    socket.reset();
    return PgError{"cannot watch the PostgreSQL socket: " + failed.message(), {}, true};
  }
  return std::nullopt;
}

}  // namespace vemra::storage::pg
