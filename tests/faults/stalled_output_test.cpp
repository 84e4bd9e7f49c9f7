// Standard output on a pipe whose reader has stalled, as a paused log collector leaves it: requests
// that print wait for it, requests that print nothing are answered meanwhile, and once the pipe is
// read again the waiting ones finish and every line arrives whole, in its request's order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// More orders than the server has I/O threads, each printing its title twice (in the cart cookie's
// line and in its item line), together far more than the pipe and the server's queue hold.
constexpr int printing_orders = 64;
constexpr std::size_t title_bytes = 16 * 1024;
// Requests that print nothing are answered in milliseconds; this only tells an answer from a hang.
constexpr auto unhindered_reply_within = 10s;
constexpr auto drained_replies_within = 60s;

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    for (int fd : ends_)
      if (fd >= 0) ::close(fd);
  }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  void close_write_end() { ::close(std::exchange(ends_[1], -1)); }

 private:
  int ends_[2];
};

std::string title_of(int order) { return std::string(title_bytes, 'A' + order % 26) + std::to_string(order); }

TEST(StalledOutput, OnlyTheRequestsThatPrintWaitAndEveryLineArrivesWhole) {
  Pipe output;
  ServerOptions options;
  options.standard_output_fd = output.write_end();
  ServerProcess server(options);
  output.close_write_end();
  const int port = server.port();

  std::vector<std::string> uuids, orders;
  for (int i = 0; i < printing_orders; ++i) {
    uuids.push_back(random_uuid());
    orders.push_back(order_request(uuids.back(), {{i, title_of(i), 1, 1}}));
  }
  auto ordered = std::async(std::launch::async,
                            [&] { return exchange_concurrently(port, orders, drained_replies_within); });
  // Long enough for every order to reach its handler and fill the pipe.
  std::this_thread::sleep_for(1s);

  const auto listing = ask(port, http_request("GET", "/api/users"), unhindered_reply_within);
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, "null\n");
  const auto preflight = ask(port,
                             http_request("OPTIONS", "/api/register",
                                          "Origin: http://shop.example\r\nAccess-Control-Request-Method: POST\r\n"),
                             unhindered_reply_within);
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(ordered.wait_for(0s), std::future_status::timeout) << "no order waited for the stalled output";

  // The reader comes back.
  std::string printed;
  std::thread reader([&] {
    char piece[65536];
    for (ssize_t n; (n = ::read(output.read_end(), piece, sizeof piece)) > 0;) printed.append(piece, static_cast<std::size_t>(n));
  });
  const auto replies = ordered.get();
  for (int i = 0; i < printing_orders; ++i) {
    EXPECT_EQ(replies[i].status, 200) << "order " << i;
    EXPECT_EQ(replies[i].body, "OK") << "order " << i;
  }
  server.kill_now();
  reader.join();

  for (int i = 0; i < printing_orders; ++i) {
    SCOPED_TRACE("order " + std::to_string(i));
    const auto cart_line = printed.find("'title':'" + title_of(i) + "','price':1,'quantity':1}]}");
    const auto item_line = printed.find("Item Title: " + title_of(i) + "\n");
    const auto id_line = printed.find("order_id:  " + uuids[i] + "\n");
    ASSERT_NE(cart_line, std::string::npos);
    ASSERT_NE(item_line, std::string::npos);
    ASSERT_NE(id_line, std::string::npos);
    EXPECT_LT(cart_line, item_line);
    EXPECT_LT(item_line, id_line);
  }
}

}  // namespace
}  // namespace vemra::testing
