#include "frame/http/memory_exchange.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "frame/http/session.hpp"
#include "frame/io/io_executor.hpp"

namespace vemra::frame {

namespace asio = boost::asio;

namespace {

// A stream over bytes in memory: reads hand out the client's bytes in pieces, then the end of the
// stream; writes append to the output. Completions are posted, as a socket's would be.
class MemoryStream {
 public:
  using executor_type = asio::io_context::executor_type;

  MemoryStream(asio::io_context& io, std::string_view input, std::size_t piece, std::string& output)
      : io_(&io), rest_(input), piece_(std::max<std::size_t>(piece, 1)), output_(&output) {}

  executor_type get_executor() { return io_->get_executor(); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (closed_ || rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(rest_.size(), piece_)));
    rest_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (closed_) {
      ec = asio::error::broken_pipe;
      return 0;
    }
    ec = {};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      output_->append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return complete_later<void(boost::system::error_code, std::size_t)>(
        std::forward<Token>(token), [this, buffers](auto handler) {
          boost::system::error_code ec;
          const std::size_t n = read_some(buffers, ec);
          handler(ec, n);
        });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return complete_later<void(boost::system::error_code, std::size_t)>(
        std::forward<Token>(token), [this, buffers](auto handler) {
          boost::system::error_code ec;
          const std::size_t n = write_some(buffers, ec);
          handler(ec, n);
        });
  }

  // The client's bytes are all there from the start: input, or the end of it, is always ready.
  template <class Token>
  auto async_wait(asio::socket_base::wait_type, Token&& token) {
    return complete_later<void(boost::system::error_code)>(
        std::forward<Token>(token), [this](auto handler) {
          handler(closed_ ? asio::error::bad_descriptor : boost::system::error_code());
        });
  }

  void shutdown(asio::socket_base::shutdown_type, boost::system::error_code& ec) { ec = {}; }
  void close(boost::system::error_code& ec) {
    closed_ = true;
    if (on_close_) std::exchange(on_close_, nullptr)();
    ec = {};
  }
  // Called once, when the connection ends.
  void on_close(std::function<void()> call) { on_close_ = std::move(call); }
  asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& ec) const {
    ec = {};
    return {asio::ip::make_address_v4("127.0.0.1"), 0};
  }

 private:
  // Runs `operation` from the context's queue, never inside the call that started it.
  template <class Signature, class Token, class Operation>
  auto complete_later(Token&& token, Operation operation) {
    return asio::async_initiate<Token, Signature>(
        [this, operation](auto handler) mutable {
          asio::post(*io_, [operation, handler = std::move(handler)]() mutable { operation(std::move(handler)); });
        },
        token);
  }

  asio::io_context* io_;
  std::string_view rest_;
  std::size_t piece_;
  std::string* output_;
  bool closed_ = false;
  std::function<void()> on_close_;
};

// The client of the twin takes every byte at once.
std::size_t write_now(MemoryStream& stream, const std::array<asio::const_buffer, 2>& buffers,
                      boost::system::error_code& ec) {
  return stream.write_some(buffers, ec);
}

}  // namespace

std::string serve_bytes(const HandlerChain& chain, std::string_view bytes, std::size_t piece) {
  asio::io_context io(1);
  IoExecutor home(io);
  std::string out;
  ConnectionSettings settings;
  settings.chain = &chain;
  settings.home = &home;
  // Handlers may wait on other threads (the database's); the connection lasts until it is closed.
  auto busy = asio::make_work_guard(io);
  MemoryStream stream(io, bytes, piece, out);
  stream.on_close([&busy] { busy.reset(); });
  std::make_shared<Session<MemoryStream>>(settings, std::move(stream))->start();
  io.run();
  return out;
}

}  // namespace vemra::frame
