#include "frame/http/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame/base/backoff.hpp"
#include "frame/base/log.hpp"
#include "frame/http/session.hpp"
#include "frame/io/io_executor.hpp"
#include "frame/metrics/counts.hpp"

namespace vemra::frame {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One I/O thread with its connections; also the home of their handlers' coroutines.
struct Shard {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  IoExecutor home{io, IoLifetime::whole_process};
  ConnectionRegistry registry;  // the connections on PORT, which a stop drains
  // The admin port's, which a stop leaves alone; only its idle ones are closed at the very end.
  ConnectionRegistry admin_registry;
  ConnectionSettings settings;
  ConnectionSettings admin_settings;
  std::thread thread;
};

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

// A listening socket and its accept loop; its connections go to the shards in turn.
struct Listener {
  explicit Listener(ConnectionSettings Shard::*which) : settings(which) {}
  ConnectionSettings Shard::*settings;
  std::optional<tcp::acceptor> acceptor;
  std::size_t next_shard = 0;
  Backoff backoff;
  std::optional<asio::steady_timer> retry_timer;
  bool closed = false;  // by a stop: an accept that ends now ends nothing else
};

// How often a stop looks whether its connections have ended: well below what a client notices,
// and a few dozen looks a second cost nothing.
constexpr std::chrono::milliseconds drain_look_interval{20};

}  // namespace

struct HttpServer::State {
  HandlerChain chain;
  std::optional<HandlerChain> admin_chain;
  asio::io_context accept_io{1};
  Listener api{&Shard::settings};
  Listener admin{&Shard::admin_settings};
  std::vector<std::unique_ptr<Shard>> shards;
  std::optional<ServeError> fatal;
  // Accepted on PORT and not yet in their shard's registry: a stop waits for them too.
  std::atomic<std::size_t> handed_over{0};

  // The stop on signals, all of it on the accepting thread but `draining`.
  std::optional<DrainTimes> drain_times;
  std::optional<asio::signal_set> signals;
  std::atomic<bool> draining{false};
  StopReport report;
  std::optional<StopReport> stopped;
  std::chrono::steady_clock::time_point drain_began;
  bool idle_closed = false;
  std::optional<asio::steady_timer> drain_timer;

  std::mutex threads_lock;
  std::condition_variable thread_ended;
  std::size_t threads_ended = 0;

  void accept_next(Listener& l);
  Shard& next_shard(Listener& l);
  void start_session(Shard& shard, const Listener& l, tcp::socket socket);
  void take_backlog(Listener& l);
  void close_listener(Listener& l);
  void on_signal(int signal);
  void look_at_drain();
  std::size_t open_connections() const;
  void end_stop(StopOutcome outcome);
};

Shard& HttpServer::State::next_shard(Listener& l) {
  Shard& shard = *shards[l.next_shard];
  l.next_shard = (l.next_shard + 1) % shards.size();
  return shard;
}

void HttpServer::State::start_session(Shard& shard, const Listener& l, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const ConnectionSettings& settings = shard.*l.settings;
  const bool drained = settings.registry == &shard.registry;
  if (drained) handed_over.fetch_add(1);
  asio::post(shard.io, [this, drained, &settings, s = std::move(socket)]() mutable {
    std::make_shared<Session<tcp::socket>>(settings, std::move(s))->start();
    if (drained) handed_over.fetch_sub(1);
  });
}

void HttpServer::State::accept_next(Listener& l) {
  Shard& shard = next_shard(l);
  l.acceptor->async_accept(shard.io, [this, &l, &shard](boost::system::error_code ec, tcp::socket socket) {
    // A connection accepted just before a stop closed the listener is served like the rest.
    if (!ec) {
      l.backoff.succeeded();
      start_session(shard, l, std::move(socket));
      if (!l.closed) accept_next(l);
      return;
    }
    if (l.closed) return;
    if (ec == asio::error::operation_aborted || !is_temporary_accept_error(ec.value())) {
      fatal = ServeError{"accept tcp: " + ec.message()};
      accept_io.stop();
      return;
    }
    const auto delay = l.backoff.next_delay();
    log_line("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
    l.retry_timer->expires_after(delay);
    l.retry_timer->async_wait([this, &l](boost::system::error_code) {
      if (!l.closed) accept_next(l);
    });
  });
}

// Connections the system has completed but nobody has accepted yet may carry requests already
// sent: they are taken and served, rather than reset by the close.
void HttpServer::State::take_backlog(Listener& l) {
  boost::system::error_code ec;
  l.acceptor->non_blocking(true, ec);
  if (ec) return;
  for (;;) {
    Shard& shard = next_shard(l);
    tcp::socket socket(shard.io);
    l.acceptor->accept(socket, ec);
    if (ec) return;
    start_session(shard, l, std::move(socket));
  }
}

void HttpServer::State::close_listener(Listener& l) {
  if (!l.acceptor || l.closed) return;
  l.closed = true;
  boost::system::error_code ignored;
  l.acceptor->close(ignored);
  if (l.retry_timer) l.retry_timer->cancel();
}

std::size_t HttpServer::State::open_connections() const {
  std::size_t open = handed_over.load();
  for (const auto& shard : shards) open += shard->registry.open_count();
  return open;
}

// The first signal begins the drain: no new connection, every reply the last of its connection,
// the readiness check failing. A second one ends the stop at once.
void HttpServer::State::on_signal(int signal) {
  report.signal = signal;
  draining.store(true);
  take_backlog(api);
  close_listener(api);
  for (auto& shard : shards) shard->registry.begin_drain();
  drain_began = std::chrono::steady_clock::now();
  signals->async_wait([this](boost::system::error_code ec, int) {
    if (!ec) end_stop(StopOutcome::second_signal);
  });
  look_at_drain();
}

void HttpServer::State::look_at_drain() {
  if (stopped) return;
  const auto waited = std::chrono::steady_clock::now() - drain_began;
  if (!idle_closed && waited >= drain_times->readiness_delay) {
    idle_closed = true;
    for (auto& shard : shards) asio::post(shard->io, [&registry = shard->registry] { registry.close_idle(); });
  }
  // With no connection left there is nothing for the delay to protect.
  if (open_connections() == 0) return end_stop(StopOutcome::drained);
  if (waited >= drain_times->limit) return end_stop(StopOutcome::drain_limit_passed);
  drain_timer->expires_after(drain_look_interval);
  drain_timer->async_wait([this](boost::system::error_code) { look_at_drain(); });
}

void HttpServer::State::end_stop(StopOutcome outcome) {
  if (stopped) return;
  report.outcome = outcome;
  report.left_open = open_connections();
  stopped = report;
  close_listener(admin);
  accept_io.stop();
}

HttpServer::HttpServer(HandlerChain chain) : state_(std::make_unique<State>()) { state_->chain = std::move(chain); }

namespace {

// A port is a decimal number of 0 to 65535 written with digits only, or the name of a TCP service
// the system knows; nothing is trimmed. (The resolver alone would also take " 21999", "+21998",
// and 70000 as 4464.)
Result<std::uint16_t, std::string> listening_port(const std::string& text) {
  constexpr unsigned max_port = 65535;
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > max_port) return fail(std::string("invalid port"));
    }
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(text.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr)
    return fail(std::string("unknown port"));
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace

namespace {

// Binds and listens on `address`, host (empty: every interface) and port after the last colon.
Result<tcp::acceptor, ServeError> open_acceptor(asio::io_context& io, const std::string& address) {
  const std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  // An IPv6 host is written in brackets, as in a URL.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string what = "listen tcp " + address + ": ";
  const auto port = listening_port(colon == std::string::npos ? address : address.substr(colon + 1));
  if (!port) return fail(ServeError{what + port.error()});

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int looked_up =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(*port).c_str(), &hints, &found);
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
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    return acceptor;
  }
  return fail(ServeError{what + (ec ? ec.message() : std::string("no address to listen on"))});
}

}  // namespace

Result<int, ServeError> HttpServer::listen(const std::string& address) {
  auto opened = open_acceptor(state_->accept_io, address);
  if (!opened) return fail(std::move(opened.error()));
  const int bound = opened->local_endpoint().port();
  state_->api.acceptor.emplace(std::move(*opened));
  return bound;
}

Result<int, ServeError> HttpServer::listen_admin(const std::string& address, HandlerChain chain) {
  // The admin port belongs on a named interface, never on every one by accident.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return fail(ServeError{"listen tcp " + address + ": the admin address needs a host and a port"});
  auto opened = open_acceptor(state_->accept_io, address);
  if (!opened) return fail(std::move(opened.error()));
  const int bound = opened->local_endpoint().port();
  state_->admin.acceptor.emplace(std::move(*opened));
  state_->admin_chain.emplace(std::move(chain));
  return bound;
}

// Caught from here on: a signal that comes before serve() waits for it, instead of ending the
// process at once.
void HttpServer::stop_on_signals(DrainTimes times) {
  State& s = *state_;
  s.drain_times = times;
  s.signals.emplace(s.accept_io, SIGTERM, SIGINT);
  s.drain_timer.emplace(s.accept_io);
}

bool HttpServer::draining() const { return state_->draining.load(); }

bool HttpServer::wind_down(std::chrono::milliseconds within) {
  State& s = *state_;
  // An idle admin connection (a balancer's kept check) would keep its thread waiting.
  for (auto& shard : s.shards)
    asio::post(shard->io, [&shard] {
      shard->admin_registry.close_idle();
      shard->keep_running.reset();
    });
  std::unique_lock guard(s.threads_lock);
  if (!s.thread_ended.wait_for(guard, within, [&] { return s.threads_ended == s.shards.size(); })) return false;
  guard.unlock();
  for (auto& shard : s.shards) shard->thread.join();  // each has ended: at once
  return true;
}

Result<StopReport, ServeError> HttpServer::serve() {
  State& s = *state_;
  if (s.signals) s.signals->async_wait([&s](boost::system::error_code ec, int signal) {
    if (!ec) s.on_signal(signal);
  });
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    auto shard = std::make_unique<Shard>();
    Shard* raw = shard.get();
    shard->settings.chain = &s.chain;
    shard->settings.home = &raw->home;
    if (s.drain_times) shard->settings.registry = &raw->registry;
    shard->settings.counted = metrics::counting();
    if (s.admin_chain) {
      shard->admin_settings.chain = &*s.admin_chain;
      shard->admin_settings.home = &raw->home;
      if (s.drain_times) shard->admin_settings.registry = &raw->admin_registry;
    }
    // Asio sets up a context's reactor and timer services at their first use; do it now, so that
    // running out of file descriptors later cannot fail them.
    {
      tcp::socket warm_up(raw->io);
      boost::system::error_code ignored;
      warm_up.open(tcp::v4(), ignored);
      asio::steady_timer warm_timer(raw->io);
    }
    shard->thread = std::thread([raw, &s] {
      run_until_stopped(raw->io);
      std::lock_guard guard(s.threads_lock);
      ++s.threads_ended;
      s.thread_ended.notify_all();
    });
    s.shards.push_back(std::move(shard));
  }
  for (Listener* l : {&s.api, &s.admin}) {
    if (!l->acceptor) continue;
    l->retry_timer.emplace(s.accept_io);
    s.accept_next(*l);
  }
  s.accept_io.run();
  if (s.stopped) return *s.stopped;
  return fail(s.fatal.value_or(ServeError{"accept loop ended"}));
}

}  // namespace vemra::frame
