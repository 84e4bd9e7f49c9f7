#include "http_listener.hpp"

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "frame/base/log.hpp"

namespace vemra::payment_service {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;

// A request body larger than this is refused: the shop's bodies are under a hundred bytes.
constexpr std::uint64_t max_body_bytes = 64 * 1024;
// Request line and fields.
constexpr std::uint32_t max_head_bytes = 16 * 1024;
// A connection with no complete request for this long is closed, so idle peers cost nothing for ever.
constexpr std::chrono::seconds idle_limit{120};

// One connection: read a request, answer it, and again while the peer keeps it alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::ip::tcp::socket socket, ServiceRoutes& routes) : stream_(std::move(socket)), routes_(routes) {}

  void start() { do_read(); }

 private:
  void do_read() {
    parser_.emplace();
    parser_->body_limit(max_body_bytes);
    parser_->header_limit(max_head_bytes);
    stream_.expires_after(idle_limit);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return close();  // end of stream, time-out, or a request beyond the limits
    reply_ = routes_.answer(parser_->get());
    do_write();
  }

  void do_write() {
    http::async_write(stream_, reply_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec || !reply_.keep_alive()) return close();
    do_read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response reply_;
  ServiceRoutes& routes_;
};

}  // namespace

std::string HttpListener::open(const asio::ip::tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  return ec ? ec.message() : std::string();
}

void HttpListener::start_accepting() {
  acceptor_.async_accept(asio::make_strand(io_), beast::bind_front_handler(&HttpListener::on_accept, this));
}

void HttpListener::on_accept(boost::system::error_code ec, asio::ip::tcp::socket socket) {
  if (!ec) {
    backoff_.succeeded();
    std::make_shared<Session>(std::move(socket), routes_)->start();
    return start_accepting();
  }
  if (ec == asio::error::operation_aborted || !frame::is_temporary_accept_error(ec.value()))
    frame::fatal("accept tcp: " + ec.message());
  // Out of descriptors, say: retrying at once would spin until one frees up.
  const auto delay = backoff_.next_delay();
  frame::log_line("accept: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
  retry_timer_.expires_after(delay);
  retry_timer_.async_wait([this](boost::system::error_code) { start_accepting(); });
}

}  // namespace vemra::payment_service
