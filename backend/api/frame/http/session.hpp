#pragma once
// One connection's requests, one after another, in the stages every connection goes through: wait
// for a request, read its head, judge it, serve it, send the reply, and wait again or close. The
// same steps serve a TCP socket and the in-memory twin's stream, so what the twin shows holds for
// the server. Callbacks, not a coroutine: each stage is the completion of one stream operation and
// is named for it, and an idle connection holds its stream and nothing else. Its handler runs as a
// Task (stage 4).
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/base/log.hpp"
#include "frame/base/task.hpp"
#include "frame/exchange/handler_chain.hpp"
#include "frame/http/connection_registry.hpp"
#include "frame/http/connection_stream.hpp"
#include "frame/http/limits.hpp"
#include "frame/http/reply_bytes.hpp"
#include "frame/http/request_body.hpp"
#include "frame/http/request_parser.hpp"
#include "frame/io/io_executor.hpp"
#include "frame/metrics/counts.hpp"

namespace vemra::frame {

// What every connection of one server (or of the twin) shares.
struct ConnectionSettings {
  const HandlerChain* chain = nullptr;
  // The home of the handlers of these connections: their I/O thread.
  IoExecutor* home = nullptr;
  // After the last reply of a connection, input is drained for at most this long so that the
  // client reads the reply instead of a reset.
  std::chrono::milliseconds close_linger{2000};
  // The connections a stop drains, when the server stops on a signal; the admin port's are never
  // drained, only closed when idle at the very end. None for the in-memory twin.
  ConnectionRegistry* registry = nullptr;
  // Whether these connections and their requests are counted for the metrics: PORT's while the
  // admin port is open; never the admin port's own.
  bool counted = false;
};

// What the head of a request calls for.
enum class HeadVerdict {
  serve,                // a request for the handler chain
  answered_by_server,   // OPTIONS *: the server's own answer, before any handler
  too_large,            // the head passed its limit: 431, then close
  malformed,            // 400, then close
  not_implemented,      // a transfer coding we do not decode: 501, then close
  closed,               // the client closed or the connection broke: no reply
};

// `ec` is the failure of reading the head, if any.
HeadVerdict judge_head(boost::system::error_code ec, const RequestParser& parser);

// A reply ready for the wire: head, and the body when the reply carries one.
struct PreparedReply {
  std::string head;
  std::string body;
  bool keep_alive = false;
  std::size_t size() const { return head.size() + body.size(); }
  // What is still to go once `sent` bytes are out.
  ReplyBuffers buffers(std::size_t sent = 0) const {
    if (sent < head.size()) return {boost::asio::buffer(head) + sent, boost::asio::buffer(body)};
    return {boost::asio::buffer(body) + (sent - head.size()), boost::asio::const_buffer()};
  }
};

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>>, private DrainedConnection {
 public:
  Session(const ConnectionSettings& settings, Stream stream) : settings_(settings), stream_(std::move(stream)) {
    if (settings_.registry) settings_.registry->join(this);
    if (settings_.counted) {
      stream_.count_bytes();
      metrics::add(metrics::Count::connections_opened);
    }
  }
  ~Session() {
    if (settings_.registry) settings_.registry->leave(this);
    if (settings_.counted) metrics::add(metrics::Count::connections_closed);
  }

  void start() { wait_for_request(); }

 private:
  // Stage 1: wait, costing nothing but the stream, until the next request begins. (This may run on
  // the thread that finished the last request; a request already read ahead goes on at home.)
  void wait_for_request() {
    if (buffer_.size() > 0) {
      if (settings_.home->running_here()) return read_head();
      return settings_.home->post([self = this->shared_from_this()] { self->read_head(); });
    }
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (!settings_.registry) return wait_readable();
    // A stop closing idle connections either finds this one waiting, or is seen here first.
    std::unique_lock guard(idle_lock_);
    if (settings_.registry->closing_idle()) {
      guard.unlock();
      return close_now();
    }
    idle_.store(true);
    wait_readable();
  }

  void wait_readable() {
    stream_.async_wait_readable([self = this->shared_from_this()](boost::system::error_code ec) {
      self->idle_.store(false);
      if (ec) return self->close_now();
      self->read_head();
    });
  }

  // A stop: a connection waiting for its next request has none in flight, and is closed; its
  // wait ends with a failure and the connection with it. On the connection's I/O thread, where
  // that wait also ends, so it cannot have ended meanwhile. One whose next request has begun to
  // arrive is left to serve it, as its last.
  void close_if_idle() override {
    std::lock_guard guard(idle_lock_);
    if (!idle_.load() || stream_.available() > 0) return;
    idle_.store(false);
    stream_.close();
  }

  // Stage 2: read the request head, as far as it has arrived, then more until it is whole.
  void read_head() {
    parser_.emplace();
    if (settings_.counted) request_began_ = std::chrono::steady_clock::now();
    parse_head();
  }

  void parse_head() {
    while (buffer_.size() > 0) {
      const auto buffered = buffer_.data();
      buffer_.consume(parser_->parse_head({static_cast<const char*>(buffered.data()), buffered.size()}));
      if (parser_->head_done() || parser_->fault() != RequestFault::none) return on_head({});
    }
    stream_.async_read_some(buffer_.prepare(body_piece_bytes),
                            [self = this->shared_from_this()](boost::system::error_code ec, std::size_t got) {
                              self->buffer_.commit(got);
                              if (ec) return self->on_head(ec);
                              self->parse_head();
                            });
  }

  // Stage 3: judge the head.
  void on_head(boost::system::error_code ec) {
    const HeadVerdict verdict = judge_head(ec, *parser_);
    if (settings_.counted && verdict != HeadVerdict::closed) count_request_begun();
    switch (verdict) {
      case HeadVerdict::too_large: return refuse(too_large_reply);
      case HeadVerdict::malformed: return refuse(bad_request_reply);
      case HeadVerdict::not_implemented: return refuse(not_implemented_reply);
      case HeadVerdict::closed: return close_now();
      case HeadVerdict::answered_by_server: {
        ReplyWriter w;
        w.headers().set("Content-Length", "0");
        w.write_status(200);
        return send_reply(prepare(w, parser_->keep_alive()));
      }
      case HeadVerdict::serve: return serve();
    }
  }

  // Stage 4: run the handler chain, as a coroutine at home on this I/O thread; what it waits for
  // (its body, the database, the payment service) holds no thread.
  void serve() {
    exchange_ = std::make_unique<Exchange>(*this);
    // The reply goes out from the thread that finished the request (this one, or the one its last
    // wait ended on), without a trip back: nothing else touches the connection meanwhile.
    start_task(serve_exchange(*exchange_), *settings_.home,
               [self = this->shared_from_this()](TaskEnd end) { self->on_served(std::move(end)); });
  }

  // One request in flight: what its handler sees, kept until it has ended. Its fields are a view
  // of the parser's, which lives as long.
  struct Exchange {
    explicit Exchange(Session& s)
        : body(s.stream_, s.buffer_, *s.parser_, expects_continue(s.parser_->version(), s.parser_->fields())),
          request(s.parser_->method(), s.parser_->target(), s.parser_->version(), s.parser_->fields(), body) {}
    RequestBody<Stream> body;
    Request request;
    ReplyWriter reply;
    bool body_complete = false;  // the body was read or skipped to its end
  };

  Task<> serve_exchange(Exchange& x) {
    co_await settings_.chain->handler(x.reply, x.request);
    // The next request starts after this one's body: what the handler left is skipped.
    x.body_complete = co_await x.body.skip_rest();
  }

  // Stage 5: the handler has ended; its reply goes out unless it stopped abnormally.
  void on_served(TaskEnd end) {
    std::unique_ptr<Exchange> x = std::move(exchange_);
    if (end.error) return stopped_abnormally(end);
    // A body whose framing broke makes the whole request malformed, whatever the handler answered.
    if (parser_->fault() != RequestFault::none) return refuse(bad_request_reply);
    const bool keep_alive = x->body_complete && parser_->keep_alive() &&
                            x->reply.headers().get("Connection") != std::optional<std::string_view>("close");
    send_reply(prepare(x->reply, keep_alive));
  }

  PreparedReply prepare(ReplyWriter& w, bool keep_alive) {
    // While the server stops, every reply is its connection's last and says so.
    if (settings_.registry && settings_.registry->draining()) keep_alive = false;
    const Framing framing{parser_->method() == "HEAD", keep_alive, parser_->version()};
    PreparedReply reply{reply_head(w, framing), reply_carries_body(w, framing) ? w.take_body() : std::string(),
                        keep_alive};
    reply_status_ = w.status();
    parser_.reset();
    return reply;
  }

  // Stage 6: send the reply, from the thread that finished it: what the client's socket takes at
  // once goes now, and only a reply too large for that waits for the client on the I/O thread.
  // Nothing of this connection is pending anywhere else meanwhile.
  void send_reply(PreparedReply prepared) {
    boost::system::error_code ec;
    const std::size_t sent = stream_.write_now(prepared.buffers(), ec);
    if (ec) {
      count_request_ended(reply_status_);
      return close_now();
    }
    if (sent == prepared.size()) return reply_sent({}, prepared.keep_alive);
    auto reply = std::make_shared<PreparedReply>(std::move(prepared));
    stream_.async_write(reply->buffers(sent),
                        [self = this->shared_from_this(), reply](boost::system::error_code ec, std::size_t) {
                          self->reply_sent(ec, reply->keep_alive);
                        });
  }

  void reply_sent(boost::system::error_code ec, bool keep_alive) {
    count_request_ended(reply_status_);
    if (ec) return close_now();
    if (keep_alive) return wait_for_request();
    close_after_reply();
  }

  // A fixed reply, then the connection ends.
  void refuse(const FixedReply& reply) {
    parser_.reset();
    auto bytes = std::make_shared<std::string>(fixed_reply_bytes(reply));
    stream_.async_write(boost::asio::buffer(*bytes),
                        [self = this->shared_from_this(), bytes, &reply](boost::system::error_code, std::size_t) {
                          self->count_request_ended(fixed_reply_status(reply));
                          self->close_after_reply();
                        });
  }

  // Nothing of the reply is sent; the connection ends.
  void stopped_abnormally(const TaskEnd& end) {
    std::string reason = "unknown exception";
    try {
      std::rethrow_exception(end.error);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    boost::system::error_code ec;
    const auto remote = stream_.remote_endpoint(ec);
    std::string line = "http: handler stopped abnormally serving ";
    line.append(ec ? std::string("unknown client")
                   : remote.address().to_string() + ":" + std::to_string(remote.port()));
    line.append(": ").append(reason).append("\n").append(end.trace);
    log_line(line);
    count_request_ended(std::nullopt);
    close_now();
  }

  // The metrics of a request: begun once its head is judged, ended once its reply is out (or
  // failed to go out), with the time from its first byte.
  void count_request_begun() {
    metrics::add(metrics::Count::requests_begun);
    request_counted_ = true;
    request_route_ = metrics::route_slot(parser_->target());
    request_method_ = metrics::method_class(parser_->method());
  }

  // `status` none: the handler stopped abnormally, and no reply went out.
  void count_request_ended(std::optional<int> status) {
    if (!request_counted_) return;
    request_counted_ = false;
    metrics::Shard& counts = metrics::shard();
    const std::size_t slot = status ? metrics::status_slot(*status) : metrics::no_reply_status;
    counts.requests[request_route_][metrics::at(request_method_)][slot].add(1);
    counts.request_seconds[request_route_].observe(metrics::time_bounds_ns, metrics::nanoseconds_since(request_began_));
  }

  // Ends the sending side, then reads and drops whatever the client still sends for a short
  // while: closing with unread input would reset the connection and lose the reply.
  void close_after_reply() {
    stream_.shutdown_send();
    buffer_.clear();
    buffer_.shrink_to_fit();
    linger_.emplace(stream_.get_executor());
    linger_->expires_after(settings_.close_linger);
    linger_->async_wait([self = this->shared_from_this()](boost::system::error_code) { self->close_now(); });
    drain();
  }

  void drain() {
    drain_buffer_.resize(body_piece_bytes);
    stream_.async_read_some(boost::asio::buffer(drain_buffer_),
                            [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) return self->close_now();
                              self->drain();
                            });
  }

  void close_now() {
    if (linger_) linger_->cancel();
    stream_.close();
  }

  const ConnectionSettings& settings_;
  ConnectionStream<Stream> stream_;
  boost::beast::flat_buffer buffer_;  // bytes read ahead: the rest of a pipelined head or body
  std::optional<RequestParser> parser_;
  std::unique_ptr<Exchange> exchange_;
  std::optional<boost::asio::steady_timer> linger_;
  std::vector<char> drain_buffer_;
  // The request being counted, while settings_.counted.
  bool request_counted_ = false;
  std::chrono::steady_clock::time_point request_began_;
  std::size_t request_route_ = 0;
  metrics::MethodClass request_method_ = metrics::MethodClass::other;
  int reply_status_ = 0;
  // Waiting for the next request, with nothing read of it: what a stop closes at once.
  std::atomic<bool> idle_{false};
  std::mutex idle_lock_;  // the start of that wait, against the stop's look at it
};

}  // namespace vemra::frame
