// vemra-payments: a stand-in for the payment service, for development on one machine.
// Listens on 127.0.0.1:5000 (VEMRA_PAYMENTS_PORT overrides the port) and keeps payments in memory.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_listener.hpp"
#include "payment_book.hpp"
#include "service_routes.hpp"

namespace {

constexpr int default_port = 5000;
// Worker threads; the service's work per request is tiny.
constexpr unsigned max_threads = 4;

// The port from VEMRA_PAYMENTS_PORT, or the default; nothing when the variable holds no port.
std::optional<int> chosen_port() {
  const char* text = std::getenv("VEMRA_PAYMENTS_PORT");
  if (text == nullptr || *text == '\0') return default_port;
  std::string_view view(text);
  int port = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), port);
  if (ec != std::errc() || end != view.data() + view.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

int main() {
  using namespace vemra::payment_service;
  namespace asio = boost::asio;

  auto port = chosen_port();
  if (!port) {
    std::fprintf(stderr, "vemra-payments: VEMRA_PAYMENTS_PORT must be a port number (1 to 65535)\n");
    return 2;
  }

  asio::io_context io;
  PaymentBook book;
  ServiceRoutes routes(book, "http://127.0.0.1:" + std::to_string(*port));
  HttpListener listener(io, routes);
  std::string failure = listener.open({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*port)});
  if (!failure.empty()) {
    std::fprintf(stderr, "vemra-payments: cannot listen on 127.0.0.1:%d: %s\n", *port, failure.c_str());
    return 1;
  }
  listener.start_accepting();

  // Ctrl-C and kill end the service; the payments in memory go with it.
  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  stop_signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  std::printf("vemra-payments: listening on http://127.0.0.1:%d (payments kept in memory only)\n", *port);
  std::fflush(stdout);

  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, max_threads);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (std::thread& t : threads) t.join();
  return 0;
}
