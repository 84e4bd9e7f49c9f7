/*
 * Decides what becomes of a request once its head has been read or has failed, and gives the
 * socket as much of a finished reply as it takes without waiting.
 */
#include "frame/http/session.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace vemra::frame {

HeadVerdict judge_head(boost::system::error_code ec, const RequestParser& parser) {
  switch (parser.fault()) {
    case RequestFault::head_too_large: return HeadVerdict::too_large;
    case RequestFault::malformed: return HeadVerdict::malformed;
    case RequestFault::coding_not_implemented: return HeadVerdict::not_implemented;
    case RequestFault::none: break;
  }
  // The client closed or the connection broke before the head was whole.
  if (ec) return HeadVerdict::closed;
  // An OPTIONS * whose body is still to come is not done here, so it goes to the handler chain,
  // which skips that body.
  if (parser.method() == "OPTIONS" && parser.target() == "*" && parser.is_done()) return HeadVerdict::answered_by_server;
  return HeadVerdict::serve;
}

// Returns 0 both when the socket is full and on failure; only the failure sets `ec`, which is
// otherwise left untouched, so callers pass it in clear. A short count is normal: with a 200-byte
// head and 1000-byte body, 700 sent leaves the body from byte 500.
std::size_t write_now(boost::asio::ip::tcp::socket& socket, const ReplyBuffers& buffers, boost::system::error_code& ec) {
  iovec pieces[2];
  int count = 0;
  for (const auto& b : buffers) {
    if (b.size() == 0) continue;
    pieces[count++] = {const_cast<void*>(b.data()), b.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE instead of giving EPIPE.
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace vemra::frame
