// fixed_payments: a payment service that answers at once with fixed replies, for benchmarks in which
// the service must not be what limits vemra-api. Listens on 127.0.0.1:5000 (or the port given as the
// first argument); POST /pay gets {"message":"ok","redir_url":"http://127.0.0.1:5000/p"}, anything
// else {"mes":"OK"}. Keep-alive, no state, no time-outs: it only ever serves loopback benchmarks.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* pay_reply = R"({"message":"ok","redir_url":"http://127.0.0.1:5000/p"})";
constexpr const char* check_reply = R"({"mes":"OK"})";

// One connection, served as a loop: read, on_read, write, on_write, then read again. Each pending
// operation holds a shared pointer to the session; when a step starts no further operation, the
// last pointer goes and the socket closes with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}

  void read() {
    // The message is emptied so that no field or body of the previous request remains. The buffer
    // is kept, since it may already hold the first bytes of the next request.
    request_ = {};
    http::async_read(socket_, buffer_, request_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

 private:
  void on_read(beast::error_code ec, std::size_t) {
    // The client closing the connection also arrives here as an error and ends the session.
    if (ec) return;
    reply_ = {};
    reply_.version(request_.version());
    reply_.result(http::status::ok);
    reply_.set(http::field::content_type, "application/json");
    // The target must match exactly and the method is not looked at: "/pay?x=1" gets the check
    // reply.
    reply_.body() = request_.target() == "/pay" ? pay_reply : check_reply;
    // What keep-alive means in the headers depends on the HTTP version, so the version is set
    // before it; prepare_payload comes after the body because it derives Content-Length from it.
    reply_.keep_alive(request_.keep_alive());
    reply_.prepare_payload();
    http::async_write(socket_, reply_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (!ec && reply_.keep_alive()) read();
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> reply_;
};

// Takes one connection, then calls itself for the next, even after a failed accept. Each socket
// gets its own strand, so the handlers of one session do not overlap although several threads run
// the context. Both arguments are captured by reference and must outlive the run.
void accept(tcp::acceptor& acceptor, asio::io_context& io) {
  acceptor.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket))->read();
    accept(acceptor, io);
  });
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 5000;
  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first error. The option has
  // to be set before bind to have effect.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "fixed_payments: cannot listen on 127.0.0.1:%u: %s\n", port, ec.message().c_str());
    return 1;
  }
  accept(acceptor, io);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  // Stopping the context makes run() return in every thread, which lets main join them.
  stop.async_wait([&](beast::error_code, int) { io.stop(); });

  // hardware_concurrency may give 0, hence the minimum of one. The main thread is counted: 16
  // hardware threads give a count of 8, so 7 are started here.
  unsigned count = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
