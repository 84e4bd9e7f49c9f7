#pragma once
// The body of the request being served, read from the connection as the handler asks for it, and
// skipped when the handler leaves some of it; the same for a socket and for bytes in memory. Every
// read is a wait on the connection's own I/O thread that holds no thread meanwhile.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <utility>

#include "frame/base/ascii.hpp"
#include "frame/base/byte_source.hpp"
#include "frame/base/task.hpp"
#include "frame/exchange/exchange.hpp"
#include "frame/http/connection_stream.hpp"
#include "frame/http/limits.hpp"
#include "frame/http/request_parser.hpp"

namespace vemra::frame {

// HTTP/1.1 clients that sent "Expect: 100-continue" wait for our word before sending the body.
inline bool expects_continue(unsigned version, const RequestFields& fields) {
  const auto expect = fields.first("Expect");
  return version >= 11 && expect && equals_ignoring_case(*expect, "100-continue");
}

template <class Stream>
class RequestBody final : public ByteSource {
 public:
  RequestBody(ConnectionStream<Stream>& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  Task<std::size_t> read_some(char* into, std::size_t size) override {
    if (broken_ || parser_.is_done() || size == 0) co_return 0;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (!co_await send_continue()) {
        broken_ = true;
        co_return 0;
      }
    }
    for (;;) {
      if (buffer_.size() > 0) {
        const auto buffered = buffer_.data();
        const auto step = parser_.parse_body({static_cast<const char*>(buffered.data()), buffered.size()}, size);
        if (!step.data.empty()) std::memcpy(into, step.data.data(), step.data.size());
        buffer_.consume(step.consumed);
        // Framing that cannot be trusted ends the body here; the request is then refused.
        if (parser_.fault() != RequestFault::none) {
          broken_ = true;
          co_return 0;
        }
        if (!step.data.empty()) co_return step.data.size();
        if (parser_.is_done()) co_return 0;
        if (step.consumed > 0) continue;
      }
      if (!co_await read_more()) {
        broken_ = true;
        co_return 0;
      }
    }
  }

  // Reads and drops what the handler left, up to a limit. False when the connection cannot carry
  // another request.
  Task<bool> skip_rest() {
    if (broken_) co_return false;
    if (parser_.is_done()) co_return true;
    // The client waits for our word before sending the body; it never got it, so close.
    if (expect_continue_ && !continue_sent_) co_return false;
    char sink[body_piece_bytes];
    std::size_t skipped = 0;
    while (!parser_.is_done() && skipped < max_skipped_body_bytes) {
      const std::size_t got = co_await read_some(sink, sizeof sink);
      if (got == 0 && !parser_.is_done()) co_return false;
      skipped += got;
    }
    co_return parser_.is_done();
  }

 private:
  Task<bool> read_more() {
    using Outcome = std::pair<boost::system::error_code, std::size_t>;
    const auto [ec, got] = co_await suspend_until<Outcome>([this](Completion<Outcome> done) {
      stream_.async_read_some(buffer_.prepare(body_piece_bytes),
                              [done](boost::system::error_code ec, std::size_t n) { done({ec, n}); });
    });
    buffer_.commit(got);
    co_return !ec;
  }

  Task<bool> send_continue() {
    const auto ec = co_await suspend_until<boost::system::error_code>([this](Completion<boost::system::error_code> done) {
      stream_.async_write(boost::asio::buffer(continue_reply.data(), continue_reply.size()),
                          [done](boost::system::error_code ec, std::size_t) { done(ec); });
    });
    co_return !ec;
  }

  ConnectionStream<Stream>& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool broken_ = false;
};

}  // namespace vemra::frame
