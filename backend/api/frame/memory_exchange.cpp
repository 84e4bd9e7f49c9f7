/*
 * Plays a whole client connection in memory: the given bytes are parsed as consecutive requests,
 * each is passed to the handler, and the replies are gathered into one string. The input comes out
 * in pieces of limited size, so parsing meets the same split reads as on a socket. One read buffer
 * and one output string last for the connection, while the parser is made anew for each request.
 * The loop stops at the end of input, a refused head, a handler that throws, or a reply that does
 * not keep the connection alive.
 */
#include "frame/memory_exchange.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <optional>

#include "frame/http_limits.hpp"
#include "frame/reply_bytes.hpp"
#include "frame/request_body.hpp"
#include "frame/request_parser.hpp"

namespace vemra::frame {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// What the client sent, handed out the way a socket does: in pieces, then end of stream.
class ClientBytes {
 public:
  // A piece of 0 is raised to 1, since a read that copies nothing and reports no error would never
  // reach the end.
  ClientBytes(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    // The smallest of buffer space, remaining bytes and piece wins: 10 bytes in pieces of 4 arrive
    // as 4, 4 and 2, then eof.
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

 private:
  std::string_view rest_;
  std::size_t piece_;
};

// One connection's requests in order, stage by stage as the server's session runs them.
class Connection {
 public:
  Connection(const Handler& handler, std::string_view bytes, std::size_t piece)
      : handler_(handler), client_(bytes, piece) {}

  std::string serve() {
    while (serve_one()) {
    }
    return std::move(out_);
  }

 private:

  // Reads the next head and answers it. False when the connection ends.
  bool serve_one() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(max_head_bytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    const std::size_t head_bytes = http::read_header(client_, buffer_, *parser_, ec);
    // A head that parsed without error is still measured, so an overlong one gets the same
    // refusal.
    if (!ec && head_bytes > max_head_bytes) ec = http::error::header_limit;

    if (ec == http::error::header_limit) return refuse(too_large_reply);
    // A client that closes between requests or partway through a head gets no reply. The limit
    // error shares this category, so it has to be tested first.
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return refuse(bad_request_reply);
    if (ec) return false;
    if (parser_->method() == "OPTIONS" && parser_->target() == "*" && parser_->is_done()) {
      ReplyWriter w;
      w.headers().set("Content-Length", "0");
      w.write_status(200);
      const bool keep_alive = parser_->keep_alive();
      out_.append(reply_bytes(w, Framing{false, keep_alive, parser_->version()}));
      return keep_alive;
    }
    return handle();
  }

  bool handle() {
    RequestFields fields = parser_->fields();
    // Whether the client awaits a 100 reply is worked out here, before the fields are moved into
    // the request.
    RequestBody<ClientBytes> body(client_, buffer_, *parser_, expects_continue(parser_->version(), fields), [this] {
      out_.append(continue_reply);
      return true;
    });
    Request request(parser_->method(), parser_->target(), parser_->version(), std::move(fields), body);
    ReplyWriter w;
    // A handler that stops abnormally gets no reply sent and its connection closed.
    try {
      handler_(w, request);
    } catch (...) {
      return false;
    }

    bool keep_alive = parser_->keep_alive() && w.headers().get("Connection") != std::optional<std::string_view>("close");
    // Unread body bytes would be parsed as the next head, so they are skipped first; the result
    // must be known before the reply's framing is written.
    if (!body.skip_rest()) keep_alive = false;
    out_.append(reply_bytes(w, Framing{parser_->method() == "HEAD", keep_alive, parser_->version()}));
    parser_.reset();
    return keep_alive;
  }

  bool refuse(const FixedReply& reply) {
    out_.append(fixed_reply_bytes(reply));
    return false;
  }

  const Handler& handler_;
  ClientBytes client_;
  // Keeps bytes read past the current request for the next one.
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;
};

}  // namespace

std::string serve_bytes(const Handler& handler, std::string_view bytes, std::size_t piece) {
  return Connection(handler, bytes, piece).serve();
}

}  // namespace vemra::frame
