#include "frame/http/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "frame/base/backoff.hpp"
#include "frame/base/log.hpp"
#include "frame/http/session.hpp"
#include "frame/io/io_executor.hpp"

namespace vemra::frame {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One I/O thread with its connections; also the home of their handlers' coroutines.
struct Shard {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  IoExecutor home{io, IoLifetime::whole_process};
  ConnectionSettings settings;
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

}  // namespace

struct HttpServer::State {
  HandlerChain chain;
  asio::io_context accept_io{1};
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::unique_ptr<Shard>> shards;
  std::size_t next_shard = 0;
  Backoff accept_backoff;
  std::optional<asio::steady_timer> accept_timer;
  std::optional<ServeError> fatal;

  void accept_next();
};

void HttpServer::State::accept_next() {
  Shard& shard = *shards[next_shard];
  next_shard = (next_shard + 1) % shards.size();
  acceptor->async_accept(shard.io, [this, &shard](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      accept_backoff.succeeded();
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::post(shard.io, [&shard, s = std::move(socket)]() mutable {
        std::make_shared<Session<tcp::socket>>(shard.settings, std::move(s))->start();
      });
      return accept_next();
    }
    if (ec == asio::error::operation_aborted || !is_temporary_accept_error(ec.value())) {
      fatal = ServeError{"accept tcp: " + ec.message()};
      accept_io.stop();
      return;
    }
    const auto delay = accept_backoff.next_delay();
    log_line("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
    accept_timer->expires_after(delay);
    accept_timer->async_wait([this](boost::system::error_code) { accept_next(); });
  });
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

Result<int, ServeError> HttpServer::listen(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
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
    shard->settings.chain = &s.chain;
    shard->settings.home = &raw->home;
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
