#pragma once
// The one way to a connection's stream: every wait, read, write and close of a connection goes
// through this object, which counts the operations it has started and not yet completed. The
// connection's operations run one at a time on its I/O thread; only a reply may go out from the
// thread that finished its request, without a trip home, and only while none is pending here.
// That rule is checked in debug builds and under TSan.
//
// The stream is a template parameter (a TCP socket, the in-memory twin's stream, a TLS stream in
// front of either): what it needs is Asio's stream interface, plus a `write_now(stream, buffers,
// ec)` found beside its type that writes what it takes at once and never waits.
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "frame/metrics/counts.hpp"

namespace vemra::frame {

#if !defined(NDEBUG) || defined(__SANITIZE_THREAD__)
inline constexpr bool connection_checks = true;
#else
inline constexpr bool connection_checks = false;
#endif

using ReplyBuffers = std::array<boost::asio::const_buffer, 2>;

// Writes what a socket takes at once, never waiting: gives how many bytes went out.
std::size_t write_now(boost::asio::ip::tcp::socket& socket, const ReplyBuffers& buffers, boost::system::error_code& ec);

namespace detail {
// The stream's own write_now: the one above, or the one beside the stream's type.
template <class Stream>
std::size_t stream_write_now(Stream& stream, const ReplyBuffers& buffers, boost::system::error_code& ec) {
  return write_now(stream, buffers, ec);
}
}  // namespace detail

template <class Stream>
class ConnectionStream {
 public:
  explicit ConnectionStream(Stream stream) : stream_(std::move(stream)) {}

  auto get_executor() { return stream_.get_executor(); }

  // From now on the bytes read and written here are counted for the metrics.
  void count_bytes() { counted_ = true; }

  // Until input has arrived, or the connection has ended.
  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    stream_.async_wait(boost::asio::socket_base::wait_read, completing(std::forward<Handler>(handler)));
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (!counted_) return stream_.async_read_some(buffers, completing(std::forward<Handler>(handler)));
    stream_.async_read_some(buffers, completing([handler = std::forward<Handler>(handler)](
                                                    boost::system::error_code ec, std::size_t got) mutable {
      metrics::add(metrics::Count::bytes_received, got);
      handler(ec, got);
    }));
  }

  // Every byte of `buffers`, or a failure.
  template <class ConstBuffers, class Handler>
  void async_write(const ConstBuffers& buffers, Handler&& handler) {
    if (!counted_) return boost::asio::async_write(stream_, buffers, completing(std::forward<Handler>(handler)));
    boost::asio::async_write(stream_, buffers,
                             completing([handler = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                                                  std::size_t sent) mutable {
                               metrics::add(metrics::Count::bytes_sent, sent);
                               handler(ec, sent);
                             }));
  }

  // What the stream takes at once, from whichever thread finished the request. Nothing of this
  // connection may be pending then: no other thread can be touching the stream.
  std::size_t write_now(const ReplyBuffers& buffers, boost::system::error_code& ec) {
    check_idle("a reply written at once");
    const std::size_t sent = detail::stream_write_now(stream_, buffers, ec);
    if (counted_) metrics::add(metrics::Count::bytes_sent, sent);
    return sent;
  }

  void shutdown_send() {
    boost::system::error_code ignored;
    stream_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }

  // Ends the connection; what is pending completes with a failure, on the I/O thread.
  void close() {
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

  auto remote_endpoint(boost::system::error_code& ec) const { return stream_.remote_endpoint(ec); }

  // Bytes that have arrived and are not read yet; none where the stream cannot tell.
  std::size_t available() {
    if constexpr (requires(Stream& s, boost::system::error_code& ec) { s.available(ec); }) {
      boost::system::error_code ec;
      const std::size_t arrived = stream_.available(ec);
      return ec ? 0 : arrived;
    } else {
      return 0;
    }
  }

  // Operations started and not yet completed: counted in every build, for the checks and tests.
  int pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  // The handler of an operation of ours: the count goes down before it runs, so that the handler
  // may start the next one, or hand the connection to another thread.
  template <class Handler>
  auto completing(Handler&& handler) {
    pending_.fetch_add(1, std::memory_order_acq_rel);
    return [this, handler = std::forward<Handler>(handler)](auto&&... results) mutable {
      pending_.fetch_sub(1, std::memory_order_acq_rel);
      handler(std::forward<decltype(results)>(results)...);
    };
  }

  void check_idle(const char* what) const {
    if constexpr (connection_checks) {
      if (pending() != 0) {
        std::fprintf(stderr, "connection stream: %s while %d operation(s) are pending\n", what, pending());
        std::abort();
      }
    }
  }

  Stream stream_;
  std::atomic<int> pending_{0};
  bool counted_ = false;
};

}  // namespace vemra::frame
