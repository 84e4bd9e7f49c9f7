#pragma once
// The body of the request being served, read from the connection as the handler asks for it, and
// skipped when the handler leaves some of it; the same for a socket and for bytes in memory.
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <functional>

#include "frame/base/ascii.hpp"
#include "frame/base/byte_source.hpp"
#include "frame/exchange/exchange.hpp"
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
  // `send_continue` writes "100 Continue" to the client and tells whether that worked.
  RequestBody(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, bool expect_continue,
              std::function<bool()> send_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue),
        send_continue_(std::move(send_continue)) {}

  std::size_t read_some(char* into, std::size_t size) override {
    if (broken_ || parser_.is_done() || size == 0) return 0;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (!send_continue_()) {
        broken_ = true;
        return 0;
      }
    }
    for (;;) {
      if (buffer_.size() > 0) {
        const auto buffered = buffer_.data();
        const auto step = parser_.parse_body({static_cast<const char*>(buffered.data()), buffered.size()}, size);
        if (!step.data.empty()) std::memcpy(into, step.data.data(), step.data.size());
        buffer_.consume(step.consumed);
        // Framing that cannot be trusted ends the body here; the connection ends after the reply.
        if (parser_.fault() != RequestFault::none) {
          broken_ = true;
          return 0;
        }
        if (!step.data.empty()) return step.data.size();
        if (parser_.is_done()) return 0;
        if (step.consumed > 0) continue;
      }
      boost::system::error_code ec;
      const std::size_t got = stream_.read_some(buffer_.prepare(body_piece_bytes), ec);
      buffer_.commit(got);
      if (ec) {
        broken_ = true;
        return 0;
      }
    }
  }

  // Reads and drops what the handler left, up to a limit. False when the connection cannot carry
  // another request.
  bool skip_rest() {
    if (broken_) return false;
    if (parser_.is_done()) return true;
    // The client waits for our word before sending the body; it never got it, so close.
    if (expect_continue_ && !continue_sent_) return false;
    char sink[body_piece_bytes];
    std::size_t skipped = 0;
    while (!parser_.is_done() && skipped < max_skipped_body_bytes) {
      const std::size_t got = read_some(sink, sizeof sink);
      if (got == 0 && !parser_.is_done()) return false;
      skipped += got;
    }
    return parser_.is_done();
  }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool broken_ = false;
  std::function<bool()> send_continue_;
};

}  // namespace vemra::frame
