#include "payments/payment_client.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/base/ascii.hpp"
#include "frame/io/io_executor.hpp"
#include "frame/metrics/counts.hpp"
#include "payments/connection_pool.hpp"
#include "payments/gzip_decoder.hpp"
#include "payments/service_url.hpp"

namespace vemra::payments {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The service's fixed address: the loopback host, port 5000, plain HTTP.
const ServiceUrl service{"127.0.0.1", 5000, ""};
// Our product token in User-Agent.
constexpr std::string_view user_agent = "vemra-api/1.0";
// Requests in one call: the first and at most nine follow-ups; a tenth redirect reply fails the call.
constexpr int max_requests = 10;
// Body bytes of one reply, as received and as decoded, that the client takes before it stops
// listening: the service's replies are a few dozen bytes, so this only bounds a runaway peer.
constexpr std::size_t max_reply_bytes = 1 << 20;
// A reply head of the service is a few hundred bytes; a larger one is no reply we can use.
constexpr std::uint32_t max_reply_head_bytes = 64 * 1024;
// Body bytes taken from the parser at a time.
constexpr std::size_t reply_piece_bytes = 16 * 1024;

using Clock = std::chrono::steady_clock;

// The redirects the client follows, when they say where to; every other status, 3xx included, is a
// final reply.
bool followed_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
// After these the follow-up is a GET without a body; after 307 and 308 the request is repeated.
bool turns_into_get(unsigned status) { return status == 301 || status == 302 || status == 303; }

// The request as the service receives it: exactly these fields, the body in one piece.
std::string request_bytes(const ServiceUrl& url, const std::string* body) {
  std::string bytes = body ? "POST " : "GET ";
  bytes.append(url.target).append(" HTTP/1.1\r\nHost: ").append(url.host_field());
  bytes.append("\r\nUser-Agent: ").append(user_agent);
  if (body) bytes.append("\r\nContent-Type: application/json\r\nContent-Length: ").append(std::to_string(body->size()));
  bytes.append("\r\nAccept-Encoding: gzip\r\n\r\n");
  if (body) bytes.append(*body);
  return bytes;
}

// The addresses of a host that needs no name lookup: an IP address as written, or the name
// localhost, which stands for the loopback addresses by definition (RFC 6761 section 6.3) and is
// not looked up either. Nothing for any other name: only such a name, which only a redirect can
// bring, goes to Asio's resolver, and with that starts the resolver's thread.
std::vector<tcp::endpoint> endpoints_without_lookup(const ServiceUrl& url) {
  error_code not_numeric;
  const auto address = asio::ip::make_address(url.host, not_numeric);
  if (!not_numeric) return {tcp::endpoint(address, url.port)};
  if (frame::equals_ignoring_case(url.host, "localhost"))
    return {tcp::endpoint(asio::ip::address_v4::loopback(), url.port),
            tcp::endpoint(asio::ip::address_v6::loopback(), url.port)};
  return {};
}

// Takes the decoded body of the final reply.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void feed(std::string_view bytes) = 0;
  // The first JSON value is complete (or already broken): nothing more is wanted.
  virtual bool done() const = 0;
};

template <class Reply>
class JsonSink final : public ReplySink {
 public:
  explicit JsonSink(Reply& record) : reader_(record) {}
  void feed(std::string_view bytes) override { reader_.feed(bytes); }
  bool done() const override { return reader_.done(); }
  json::StreamReader<Reply>& reader() { return reader_; }

 private:
  json::StreamReader<Reply> reader_;
};

// Waits for an asio operation started by `start` with a handler of (error_code, size_t).
template <class Start>
auto io_wait(Start start) {
  using Outcome = std::pair<error_code, std::size_t>;
  return suspend_until<Outcome>([start = std::move(start)](Completion<Outcome> done) mutable {
    start([done](error_code ec, std::size_t n) { done({ec, n}); });
  });
}

// One call: its requests (the first and the redirects it follows) and the final reply, on the I/O
// thread of the calling coroutine's home, within the call's time limit.
class Call {
 public:
  Call(asio::io_context& io, ConnectionPool& pool, const ClientLimits& limits, ReplySink& sink)
      : io_(io), pool_(pool), limits_(limits), sink_(sink), deadline_(io), watch_(std::make_shared<Watch>()) {}

  ~Call() {
    watch_->socket = nullptr;
    deadline_.cancel();
  }

  Task<Result<void, CallFailure>> run(ServiceUrl url, const std::string& body) {
    arm_deadline();
    bool post = true;
    for (int request = 1;; ++request) {
      const std::string bytes = request_bytes(url, post ? &body : nullptr);
      if (auto sent = co_await send(url, bytes); !sent) co_return fail(sending(sent.error()));

      auto head = co_await read_final_head();
      if (!head) {
        // A kept connection that broke under the request: most likely the service's close crossed it.
        if (sent_on_kept_) pool_.note_closed_by_service(socket_key_);
        co_return fail(sending(head.error()));
      }
      http::response_parser<http::buffer_body>& parser = **head;
      const unsigned status = parser.get().result_int();
      // A redirect that names no place to go, without a Location or with an empty one, is final.
      const std::string location(frame::trim_blanks(parser.get()[http::field::location]));
      const bool followed = followed_status(status) && !location.empty();
      if (!followed) co_return co_await read_final_body(parser);

      // A followed redirect's body is read to its end and dropped, which keeps the connection usable.
      co_await drop_body(parser);
      if (request == max_requests) co_return fail(CallFailure{CallStage::sending, "too many redirects"});
      auto next = redirect_target(url, location);
      if (!next) co_return fail(CallFailure{CallStage::sending, "redirect to an unusable Location"});
      url = std::move(*next);
      if (turns_into_get(status)) post = false;
    }
  }

 private:
  // What the deadline's handler may touch after the call is gone: nothing once `socket` is null.
  struct Watch {
    tcp::socket* socket = nullptr;
    bool expired = false;
  };

  CallFailure sending(std::string reason) const {
    return {CallStage::sending, watch_->expired ? "the call took too long" : std::move(reason)};
  }

  void arm_deadline() {
    call_ends_ = Clock::now() + limits_.call_limit;
    deadline_.expires_at(call_ends_);
    deadline_.async_wait([watch = watch_](error_code ec) {
      if (ec) return;
      watch->expired = true;
      if (watch->socket) watch->socket->close(ec);
    });
  }

  // One request onto a connection to the URL's host. A kept connection (one from the pool, handed
  // on by another call, or the one the last redirect came on) may have been closed by the service
  // since its last reply without a word of warning, as a service or a forwarder that closes after
  // every reply does: it is checked before anything goes out on it, whichever way it came, and
  // replaced by a new connection when it is closed, or when its first write is refused before the
  // system took a byte of the request. Once any byte may have reached the service, a failure ends
  // the call: the request is never sent a second time. (A close that crosses the request on its
  // way cannot be told from a service that read the request and then broke down, so that call
  // ends with the sending failure.)
  // Each kept connection found closed tells the pool that the service closes them (see
  // ConnectionPool::note_closed_by_service), so that the next ones are not kept to cross a close.
  Task<Result<void, std::string>> send(const ServiceUrl& url, const std::string& bytes) {
    if (auto opened = co_await open(url); !opened) co_return opened;
    if (kept_ && !kept_connection_usable()) {
      pool_.note_closed_by_service(socket_key_);
      if (auto replaced = co_await replace(url); !replaced) co_return replaced;
    }
    auto [ec, n] = co_await write(bytes);
    if (ec && n == 0 && kept_) {
      pool_.note_closed_by_service(socket_key_);
      if (auto replaced = co_await replace(url); !replaced) co_return replaced;
      std::tie(ec, n) = co_await write(bytes);
    }
    sent_on_kept_ = kept_;
    // From here on the connection has carried a request: before it carries another, it is checked.
    kept_ = true;
    if (ec) co_return fail(ec.message());
    co_return Result<void, std::string>{};
  }

  Task<std::pair<error_code, std::size_t>> write(const std::string& bytes) {
    co_return co_await io_wait([&](auto handler) { asio::async_write(*socket_, asio::buffer(bytes), handler); });
  }

  // Open and silent, with nothing of an earlier reply left over in our buffer.
  bool kept_connection_usable() { return buffer_.size() == 0 && still_usable(socket_->native_handle()); }

  // A kept connection to the URL's host, or a fresh one (name lookup and connect within the connect
  // limit). A connection kept for another host is given back first.
  Task<Result<void, std::string>> open(const ServiceUrl& url) {
    const std::string key = url.connection_key();
    if (socket_ && key == socket_key_ && reusable_ && !pool_.closes_after_replies(key))
      co_return Result<void, std::string>{};
    give_back();
    if (auto idle = co_await pool_.acquire(key, io_)) {
      socket_.emplace(io_);
      error_code ec;
      socket_->assign(idle->v6 ? tcp::v6() : tcp::v4(), idle->fd, ec);
      if (ec) co_return fail(ec.message());
      adopt(key, idle->v6, true);
      co_return Result<void, std::string>{};
    }
    socket_.emplace(io_);
    adopt(key, false, false);
    co_return co_await connect(url);
  }

  // Closes a kept connection found unusable and connects anew in its place. The new connection
  // comes from no pool, so one request replaces at most one connection.
  Task<Result<void, std::string>> replace(const ServiceUrl& url) {
    watch_->socket = nullptr;
    socket_.reset();
    socket_.emplace(io_);
    adopt(url.connection_key(), false, false);
    co_return co_await connect(url);
  }

  void adopt(const std::string& key, bool v6, bool kept) {
    socket_key_ = key;
    v6_ = v6;
    kept_ = kept;
    reusable_ = true;
    buffer_.clear();
    watch_->socket = &*socket_;
    if (watch_->expired) socket_->close();
  }

  Task<Result<void, std::string>> connect(const ServiceUrl& url) {
    // Its handler may be queued already when the connect ends: it then finds the connect over.
    struct ConnectWatch {
      bool over = false;
      bool expired = false;
      tcp::resolver* resolving = nullptr;
    };
    auto connecting = std::make_shared<ConnectWatch>();
    // Name lookup and connect get the connect limit, within what is left of the call's.
    asio::steady_timer connect_limit(io_);
    connect_limit.expires_at(std::min(Clock::now() + limits_.connect_limit, call_ends_));
    connect_limit.async_wait([watch = watch_, connecting](error_code ec) {
      if (ec || connecting->over) return;
      connecting->expired = true;
      if (connecting->resolving) connecting->resolving->cancel();
      if (watch->socket) watch->socket->close(ec);
    });
    std::vector<tcp::endpoint> endpoints = endpoints_without_lookup(url);
    if (endpoints.empty()) {
      tcp::resolver resolver(io_);
      connecting->resolving = &resolver;
      using Found = std::pair<error_code, tcp::resolver::results_type>;
      auto [ec, found] = co_await suspend_until<Found>([&](Completion<Found> done) {
        resolver.async_resolve(url.host, std::to_string(url.port),
                               [done](error_code ec, tcp::resolver::results_type r) { done({ec, std::move(r)}); });
      });
      connecting->resolving = nullptr;
      if (ec) co_return fail(connecting->expired ? std::string("connecting took too long") : ec.message());
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    using Connected = std::pair<error_code, tcp::endpoint>;
    auto [ec, reached] = co_await suspend_until<Connected>([&](Completion<Connected> done) {
      asio::async_connect(*socket_, endpoints, [done](error_code ec, tcp::endpoint e) { done({ec, e}); });
    });
    connecting->over = true;
    connect_limit.cancel();
    if (connecting->expired) co_return fail(std::string("connecting took too long"));
    if (ec) co_return fail(ec.message());
    v6_ = reached.address().is_v6();
    socket_->set_option(tcp::no_delay(true), ec);
    co_return Result<void, std::string>{};
  }

  // The head of the first reply that is no interim 1xx.
  Task<Result<http::response_parser<http::buffer_body>*, std::string>> read_final_head() {
    for (;;) {
      parser_.emplace();
      parser_->header_limit(max_reply_head_bytes);
      parser_->body_limit(boost::none);
      auto [ec, n] = co_await io_wait([&](auto handler) { http::async_read_header(*socket_, buffer_, *parser_, handler); });
      if (ec) {
        reusable_ = false;
        co_return fail(ec.message());
      }
      const unsigned status = parser_->get().result_int();
      if (status >= 200 || status == 101) co_return &*parser_;
    }
  }

  // The body's next piece into `piece`; false at its end or when it breaks off.
  Task<Result<std::size_t, error_code>> read_piece(http::response_parser<http::buffer_body>& parser, char* piece) {
    parser.get().body().data = piece;
    parser.get().body().size = reply_piece_bytes;
    auto [ec, n] = co_await io_wait([&](auto handler) { http::async_read_some(*socket_, buffer_, parser, handler); });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail(ec);
    co_return reply_piece_bytes - parser.get().body().size;
  }

  Task<> drop_body(http::response_parser<http::buffer_body>& parser) {
    std::unique_ptr<char[]> piece(new char[reply_piece_bytes]);
    std::size_t raw = 0;
    while (!parser.is_done()) {
      auto got = co_await read_piece(parser, piece.get());
      raw += got ? *got : 0;
      if (!got || raw > max_reply_bytes) {
        reusable_ = false;
        co_return;
      }
    }
    if (!parser.keep_alive()) reusable_ = false;
  }

  // The final reply's body into the sink, decoded when it says gzip.
  Task<Result<void, CallFailure>> read_final_body(http::response_parser<http::buffer_body>& parser) {
    const auto coding = parser.get().find(http::field::content_encoding);
    const bool gzip = coding != parser.get().end() && frame::equals_ignoring_case(frame::trim_blanks(coding->value()), "gzip");
    std::optional<GzipDecoder> decoder;
    if (gzip) decoder.emplace();
    std::unique_ptr<char[]> piece(new char[reply_piece_bytes]);
    std::size_t raw = 0;
    std::size_t decoded = 0;
    bool broken = false;
    auto take_plain = [&](std::string_view plain) {
      if (sink_.done()) return false;
      decoded += plain.size();
      if (decoded > max_reply_bytes) return false;
      sink_.feed(plain);
      return true;
    };
    while (!parser.is_done()) {
      // Once the first value is complete, only what has already come is read on: nothing after the
      // value is examined, and waiting for it would keep the caller for nothing.
      if (sink_.done() && buffer_.size() == 0) {
        reusable_ = false;
        break;
      }
      auto got = co_await read_piece(parser, piece.get());
      if (!got) {
        reusable_ = false;
        if (sink_.done() && !broken) co_return Result<void, CallFailure>{};
        co_return fail(CallFailure{CallStage::reply_reading, watch_->expired ? "the call took too long" : got.error().message()});
      }
      raw += *got;
      if (raw > max_reply_bytes) {
        reusable_ = false;
        break;
      }
      const std::string_view bytes(piece.get(), *got);
      if (sink_.done() || bytes.empty()) continue;
      if (decoder) {
        if (!decoder->feed(bytes, take_plain) && !sink_.done()) broken = true;
      } else {
        take_plain(bytes);
      }
    }
    if (!parser.keep_alive()) reusable_ = false;
    if (broken) co_return fail(CallFailure{CallStage::reply_reading, "reply body is not valid gzip"});
    co_return Result<void, CallFailure>{};
  }

 public:
  // The connection goes back to the pool when it can carry another request; otherwise it is closed.
  void give_back() {
    if (!socket_) return;
    watch_->socket = nullptr;
    if (reusable_ && socket_->is_open() && buffer_.size() == 0) {
      error_code ec;
      const int fd = socket_->release(ec);
      if (!ec) pool_.give_back(socket_key_, {fd, v6_}, &io_);
    }
    socket_.reset();
  }

 private:
  asio::io_context& io_;
  ConnectionPool& pool_;
  const ClientLimits& limits_;
  ReplySink& sink_;
  asio::steady_timer deadline_;
  Clock::time_point call_ends_;
  std::shared_ptr<Watch> watch_;
  std::optional<tcp::socket> socket_;
  std::string socket_key_;
  bool v6_ = false;  // the address family of the socket
  bool reusable_ = true;
  bool kept_ = false;  // the socket has carried a request before, in this call or an earlier one
  bool sent_on_kept_ = false;  // the last request went out on such a socket
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

// Goes on on the io_context's own thread, if the coroutine is not there yet: from there on, the
// call's sockets and timers are touched by that thread alone.
Task<> move_to(asio::io_context& io) {
  if (io.get_executor().running_in_this_thread()) co_return;
  co_await suspend_until<bool>([&io](Completion<bool> done) { asio::post(io, [done] { done(true); }); });
}

}  // namespace

std::string_view failure_message(CallStage stage) {
  switch (stage) {
    case CallStage::request_body: return "Ошибка при создании запроса";
    case CallStage::sending: return "Ошибка при отправке запроса на сервер";
    case CallStage::reply_reading: return "Ошибка при чтении ответа от сервера";
  }
  return "Ошибка при отправке запроса на сервер";
}

class PaymentClient::Pool : public ConnectionPool {
 public:
  using ConnectionPool::ConnectionPool;
};

PaymentClient::PaymentClient(ClientLimits limits)
    : limits_(limits), pool_(std::make_unique<Pool>(limits_.max_idle, limits_.idle_limit)) {}

PaymentClient::~PaymentClient() = default;

namespace {

// One call as the metrics count it, by its outcome and its time, once it has ended; nothing when
// counting is off.
class CountedCall {
 public:
  explicit CountedCall(std::string_view path)
      : which_(path == "/pay" ? metrics::PaymentCall::pay : metrics::PaymentCall::check_pay),
        counted_(metrics::counting()) {
    if (counted_) began_ = std::chrono::steady_clock::now();
  }
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;
  ~CountedCall() {
    if (!counted_ || !outcome_) return;
    metrics::Shard& counts = metrics::shard();
    counts.payment_calls[metrics::at(which_)][metrics::at(*outcome_)].add(1);
    counts.payment_seconds[metrics::at(which_)].observe(metrics::time_bounds_ns, metrics::nanoseconds_since(began_));
  }

  void succeeded() { outcome_ = metrics::CallOutcome::ok; }
  void failed(CallStage stage) {
    switch (stage) {
      case CallStage::request_body: outcome_ = metrics::CallOutcome::request_body; return;
      case CallStage::sending: outcome_ = metrics::CallOutcome::sending; return;
      case CallStage::reply_reading: outcome_ = metrics::CallOutcome::reply_reading; return;
    }
  }

 private:
  metrics::PaymentCall which_;
  bool counted_;
  std::chrono::steady_clock::time_point began_;
  std::optional<metrics::CallOutcome> outcome_;
};

}  // namespace

template <class Reply, class Request>
Task<CallResult<Reply>> PaymentClient::call(std::string_view path, Request request) {
  CountedCall counted(path);
  // 1. The request body; nothing is sent when it cannot be written.
  auto body = json::write_text(request);
  if (!body) {
    counted.failed(CallStage::request_body);
    co_return fail(CallFailure{CallStage::request_body, body.error().message});
  }

  // 2. Send, follow redirects, and read the final reply's body as it arrives.
  // The call's sockets live on its home's I/O thread; a home without one (wait_for's) has none to
  // offer, which is a fault of the caller.
  frame::IoExecutor* io_home = frame::io_home_of(co_await this_home());
  if (!io_home) throw std::logic_error("a payment call needs a home on an I/O thread");
  asio::io_context& io = io_home->context();
  co_await move_to(io);
  Reply reply{};
  JsonSink<Reply> sink(reply);
  ServiceUrl url = service;
  url.target = std::string(path);
  Call exchange(io, *pool_, limits_, sink);
  auto sent = co_await exchange.run(std::move(url), *body);
  exchange.give_back();
  if (!sent) {
    counted.failed(sent.error().stage);
    co_return fail(std::move(sent.error()));
  }

  // 3. The first JSON value of the body, whatever follows it.
  auto read = sink.reader().finish();
  if (!read) {
    counted.failed(CallStage::reply_reading);
    co_return fail(CallFailure{CallStage::reply_reading, read.error().message});
  }
  counted.succeeded();
  co_return reply;
}

Task<CallResult<PaymentResponse>> PaymentClient::requestPayment(std::string_view payment_id, double amount) {
  return call<PaymentResponse>("/pay", PaymentRequest{std::string(payment_id), amount});
}

Task<CallResult<CheckResponse>> PaymentClient::checkPayment(std::string_view payment_id) {
  return call<CheckResponse>("/check_pay", CheckRequest{std::string(payment_id)});
}

std::size_t PaymentClient::idle_connections() const { return pool_->idle_count(); }

PaymentClient& payment_client() {
  static PaymentClient client;
  return client;
}

}  // namespace vemra::payments
