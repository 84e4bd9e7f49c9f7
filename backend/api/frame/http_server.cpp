#include "frame/http_server.hpp"

#include <execinfo.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "frame/http_date.hpp"
#include "frame/http_limits.hpp"
#include "frame/log.hpp"
#include "frame/reply_bytes.hpp"
#include "frame/request_body.hpp"
#include "frame/request_parser.hpp"
#include "frame/workers.hpp"

namespace vemra::frame {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After the last reply of a connection, input is drained for at most this long so that the
// client reads the reply instead of a reset.
constexpr auto close_linger = std::chrono::seconds(2);
// Back-off for temporary accept failures.
constexpr auto first_accept_delay = std::chrono::milliseconds(5);
constexpr auto max_accept_delay = std::chrono::seconds(1);
// Stack trace of an abnormally stopped handler, at most this long.
constexpr std::size_t max_trace_bytes = 64 * 1024;


bool is_temporary_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EBADF: case EINVAL: case ENOTSOCK: case EOPNOTSUPP: case EFAULT:
      return false;
    default:
      return ec != asio::error::operation_aborted;
  }
}

std::string stack_trace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; names && i < count && trace.size() < max_trace_bytes; ++i) trace.append(names[i]).append("\n");
  std::free(names);
  if (trace.size() > max_trace_bytes) trace.resize(max_trace_bytes);
  return trace;
}

struct Shard {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  WorkerPool workers;
  std::thread thread;
};

class Session;

// One failing completion handler must not end the context that serves other connections.
void run_until_stopped(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log_line(std::string("http: ") + e.what());
    }
  }
}

}  // namespace

struct HttpServer::State {
  Handler handler;
  BlockingCheck may_block;
  asio::io_context accept_io{1};
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::unique_ptr<Shard>> shards;
  std::size_t next_shard = 0;
  std::chrono::milliseconds accept_delay{0};
  std::optional<asio::steady_timer> accept_timer;
  std::optional<ServeError> fatal;

  void accept_next();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::State& server, Shard& shard, tcp::socket socket)
      : server_(server), shard_(shard), socket_(std::move(socket)) {}

  void start() { wait_for_request(); }

 private:
  // Stage 1: wait, costing nothing but the socket, until the next request begins.
  void wait_for_request() {
    if (buffer_.size() > 0) {
      read_head();
      return;
    }
    buffer_.clear();
    buffer_.shrink_to_fit();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->close_now();
      self->read_head();
    });
  }

  // Stage 2: read the request head.
  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(max_head_bytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t head_bytes) {
                              // The parser's own limit leaves out the request line; ours counts every byte.
                              if (!ec && head_bytes > max_head_bytes) ec = http::error::header_limit;
                              self->on_head(ec);
                            });
  }

  void on_head(boost::system::error_code ec) {
    if (ec == http::error::header_limit) return refuse(too_large_reply);
    // A closed or broken connection gets no reply; a malformed request gets 400.
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return refuse(bad_request_reply);
    if (ec) return close_now();
    // The server itself answers OPTIONS *, before any handler.
    if (parser_->method() == "OPTIONS" && parser_->target() == "*" && parser_->is_done()) {
      ReplyWriter w;
      w.headers().set("Content-Length", "0");
      w.write_status(200);
      return respond_on_io(std::move(w));
    }
    dispatch();
  }

  // Stage 3, on a worker thread: run the handler, skip what it left of the body, send the reply.
  struct Outcome {
    std::string head;
    std::string body;  // empty when the reply carries none
    bool keep_alive;
    std::array<asio::const_buffer, 2> buffers() const { return {asio::buffer(head), asio::buffer(body)}; }
  };

  // Runs the handler and builds the reply. Nothing when the handler stopped abnormally.
  std::optional<Outcome> handle() {
    RequestFields fields = parser_->fields();
    RequestBody<tcp::socket> body(socket_, buffer_, *parser_, expects_continue(parser_->version(), fields), [this] {
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(continue_reply.data(), continue_reply.size()), ec);
      return !ec;
    });
    Request request(parser_->method(), parser_->target(), parser_->version(), std::move(fields), body);
    ReplyWriter w;
    try {
      server_.handler(w, request);
    } catch (const std::exception& e) {
      stopped_abnormally(e.what());
      return std::nullopt;
    } catch (...) {
      stopped_abnormally("unknown exception");
      return std::nullopt;
    }

    bool keep_alive = parser_->keep_alive() && w.headers().get("Connection") != std::optional<std::string_view>("close");
    if (!body.skip_rest()) keep_alive = false;
    const Framing framing{parser_->method() == "HEAD", keep_alive, parser_->version()};
    Outcome outcome{reply_head(w, framing), reply_carries_body(w, framing) ? w.take_body() : std::string(), keep_alive};
    parser_.reset();
    return outcome;
  }

  // Stage 3: requests that cannot block (the cross-origin layer's answers, redirects, not-found
  // replies) are answered on the connection's own thread; the rest go to a worker.
  void dispatch() {
    if (parser_->is_done() && !server_.may_block(parser_->method(), parser_->target())) {
      auto outcome = handle();
      if (!outcome) return;
      auto reply = std::make_shared<Outcome>(std::move(*outcome));
      asio::async_write(socket_, reply->buffers(),
                        [self = shared_from_this(), reply, keep_alive = reply->keep_alive](
                            boost::system::error_code ec, std::size_t) {
                          if (ec) return self->close_now();
                          if (keep_alive) self->wait_for_request();
                          else self->close_after_reply();
                        });
      return;
    }
    shard_.workers.run([self = shared_from_this()] { self->serve_on_worker(); });
  }

  // On a worker thread: the handler may block, read the body as it arrives, and the reply is
  // written synchronously.
  void serve_on_worker() {
    auto outcome = handle();
    if (!outcome) return;
    boost::system::error_code failed;
    asio::write(socket_, outcome->buffers(), failed);
    // No operation of this connection is pending on its I/O thread, so the next wait can start
    // from here; its completion runs on the I/O thread as usual.
    if (outcome->keep_alive && !failed) wait_for_request();
    else close_after_reply();
  }

  void stopped_abnormally(std::string_view reason) {
    boost::system::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    std::string line = "http: handler stopped abnormally serving ";
    line.append(ec ? std::string("unknown client") : remote.address().to_string() + ":" + std::to_string(remote.port()));
    line.append(": ").append(reason).append("\n").append(stack_trace());
    log_line(line);
    asio::post(shard_.io, [self = shared_from_this()] { self->close_now(); });
  }

  void respond_on_io(ReplyWriter w) {
    const bool keep_alive = parser_->keep_alive();
    auto bytes = std::make_shared<std::string>(reply_bytes(w, Framing{false, keep_alive, parser_->version()}));
    parser_.reset();
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes, keep_alive](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->close_now();
                        if (keep_alive) self->wait_for_request();
                        else self->close_after_reply();
                      });
  }

  // A fixed reply, then the connection ends.
  void refuse(const FixedReply& reply) {
    parser_.reset();
    auto bytes = std::make_shared<std::string>(fixed_reply_bytes(reply));
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](boost::system::error_code, std::size_t) {
                        self->close_after_reply();
                      });
  }

  // Ends the sending side, then reads and drops whatever the client still sends for a short
  // while: closing with unread input would reset the connection and lose the reply.
  void close_after_reply() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    buffer_.shrink_to_fit();
    linger_.emplace(shard_.io);
    linger_->expires_after(close_linger);
    linger_->async_wait([self = shared_from_this()](boost::system::error_code) { self->close_now(); });
    drain();
  }

  void drain() {
    drain_buffer_.resize(body_piece_bytes);
    socket_.async_read_some(asio::buffer(drain_buffer_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      self->drain();
    });
  }

  void close_now() {
    boost::system::error_code ignored;
    if (linger_) linger_->cancel();
    socket_.close(ignored);
  }

  HttpServer::State& server_;
  Shard& shard_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;  // bytes read ahead: the rest of a pipelined head or body
  std::optional<RequestParser> parser_;
  std::optional<asio::steady_timer> linger_;
  std::vector<char> drain_buffer_;
};

}  // namespace

void HttpServer::State::accept_next() {
  Shard& shard = *shards[next_shard];
  next_shard = (next_shard + 1) % shards.size();
  acceptor->async_accept(shard.io, [this, &shard](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      accept_delay = std::chrono::milliseconds(0);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::post(shard.io, [this, &shard, s = std::move(socket)]() mutable {
        std::make_shared<Session>(*this, shard, std::move(s))->start();
      });
      return accept_next();
    }
    if (!is_temporary_accept_error(ec)) {
      fatal = ServeError{"accept tcp: " + ec.message()};
      accept_io.stop();
      return;
    }
    accept_delay = accept_delay.count() == 0 ? std::chrono::milliseconds(first_accept_delay)
                                             : std::min<std::chrono::milliseconds>(accept_delay * 2, max_accept_delay);
    log_line("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(accept_delay.count()) + "ms");
    accept_timer->expires_after(accept_delay);
    accept_timer->async_wait([this](boost::system::error_code) { accept_next(); });
  });
}

HttpServer::HttpServer(Handler handler, BlockingCheck may_block) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->may_block = may_block ? std::move(may_block) : [](std::string_view, std::string_view) { return true; };
}

HttpServer::~HttpServer() = default;

Result<int, ServeError> HttpServer::listen(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  const std::string what = "listen tcp " + address + ": ";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int looked_up = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (looked_up != 0) return fail(ServeError{what + ::gai_strerror(looked_up)});
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);

  // Prefer the IPv6 wildcard, which also takes IPv4 connections; fall back to IPv4 alone.
  std::vector<tcp::endpoint> candidates;
  for (addrinfo* a = found; a; a = a->ai_next) {
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    candidates.push_back(endpoint);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const tcp::endpoint& a, const tcp::endpoint& b) { return a.address().is_v6() && !b.address().is_v6(); });

  boost::system::error_code ec;
  for (const tcp::endpoint& endpoint : candidates) {
    tcp::acceptor acceptor(state_->accept_io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    const int bound = acceptor.local_endpoint().port();
    state_->acceptor.emplace(std::move(acceptor));
    return bound;
  }
  return fail(ServeError{what + (ec ? ec.message() : std::string("no address to listen on"))});
}

ServeError HttpServer::serve() {
  State& s = *state_;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    auto shard = std::make_unique<Shard>();
    Shard* raw = shard.get();
    // Asio sets up a context's reactor and timer services at their first use; do it now, so that
    // running out of file descriptors later cannot fail them.
    {
      tcp::socket warm_up(raw->io);
      boost::system::error_code ignored;
      warm_up.open(tcp::v4(), ignored);
      asio::steady_timer warm_timer(raw->io);
    }
    shard->thread = std::thread([raw] { run_until_stopped(raw->io); });
    s.shards.push_back(std::move(shard));
  }
  s.accept_timer.emplace(s.accept_io);
  s.accept_next();
  s.accept_io.run();
  return s.fatal.value_or(ServeError{"accept loop ended"});
}

}  // namespace vemra::frame
