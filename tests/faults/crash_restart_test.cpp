// The server killed with SIGKILL in the middle of a burst of orders and registrations, then started
// again on the same directory: the file is intact, every order that was answered "OK" is there
// with all its lines, no order is there in part, and every account answered 201 logs in.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"
#include "support/sqlite_file.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

constexpr int order_senders = 8;
constexpr int account_senders = 4;
// The kill comes once this much has been confirmed, so that it lands among requests in flight.
constexpr std::size_t orders_before_kill = 150;
constexpr std::size_t accounts_before_kill = 8;
constexpr auto burst_limit = 60s;

const std::vector<OrderLine> three_lines = {{1, "Tea", 2.5, 3}, {2, "Cup", 4, 1}, {3, "Spoon", 0.5, 6}};
const std::vector<std::vector<std::string>> three_lines_stored = {
    {"1", "Tea", "2.5", "3"}, {"2", "Cup", "4.0", "1"}, {"3", "Spoon", "0.5", "6"}};

// What the server confirmed before it died.
struct Confirmed {
  std::mutex lock;
  std::vector<std::string> orders;
  std::vector<std::string> accounts;
  std::size_t order_count() {
    std::lock_guard guard(lock);
    return orders.size();
  }
  std::size_t account_count() {
    std::lock_guard guard(lock);
    return accounts.size();
  }
};

// Sends requests on one kept-alive connection until the server stops answering.
template <class Make, class Record>
void send_until_gone(int port, const std::atomic<bool>& stop, Make make, Record record) {
  RawConnection connection(port);
  for (int i = 0; !stop && connection.connected(); ++i) {
    const auto [request, key] = make(i);
    connection.send(request);
    const auto reply = connection.read_reply(false, 20s);
    if (!reply) return;
    record(*reply, key);
  }
}

TEST(CrashRestart, EverythingConfirmedBeforeAKillIsThereAfterARestart) {
  TempDir dir;
  ServerOptions options;
  options.work_dir = dir.path();
  auto server = std::make_unique<ServerProcess>(options);
  const int port = server->port();

  Confirmed confirmed;
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < order_senders; ++s) {
    senders.emplace_back([&] {
      send_until_gone(
          port, stop,
          [](int) {
            const std::string uuid = random_uuid();
            return std::pair{order_request(uuid, three_lines), uuid};
          },
          [&](const RawReply& reply, const std::string& uuid) {
            if (reply.status != 200 || reply.body != "OK") ++unexpected;
            std::lock_guard guard(confirmed.lock);
            if (reply.status == 200) confirmed.orders.push_back(uuid);
          });
    });
  }
  for (int s = 0; s < account_senders; ++s) {
    senders.emplace_back([&, s] {
      send_until_gone(
          port, stop,
          [s](int i) {
            const std::string email = "user" + std::to_string(s) + "-" + std::to_string(i) + "@shop.ru";
            return std::pair{register_request(email, "pw-" + email), email};
          },
          [&](const RawReply& reply, const std::string& email) {
            if (reply.status != 201 || reply.body != registered_body(email)) ++unexpected;
            std::lock_guard guard(confirmed.lock);
            if (reply.status == 201) confirmed.accounts.push_back(email);
          });
    });
  }

  const auto deadline = std::chrono::steady_clock::now() + burst_limit;
  while ((confirmed.order_count() < orders_before_kill || confirmed.account_count() < accounts_before_kill) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  server->kill_now();
  stop = true;
  for (auto& sender : senders) sender.join();
  ASSERT_GE(confirmed.order_count(), orders_before_kill) << "the burst did not get going";
  ASSERT_GE(confirmed.account_count(), accounts_before_kill) << "the burst did not get going";
  EXPECT_EQ(unexpected, 0) << "a request was answered with something else before the kill";

  server = std::make_unique<ServerProcess>(options);
  {
    SqliteFile stored(dir.file("KESTAL.db"));
    EXPECT_EQ(stored.scalar("PRAGMA integrity_check"), "ok");
    for (const std::string& uuid : confirmed.orders) {
      EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_list WHERE order_id = '" + uuid + "'"), "1") << uuid;
      EXPECT_EQ(stored.rows("SELECT item_id, item_title, item_price, item_quantity FROM order_lines WHERE order_id = '" +
                            uuid + "' ORDER BY line_id"),
                three_lines_stored)
          << uuid;
    }
    // Orders that were in flight at the kill are there whole or not at all.
    EXPECT_EQ(stored.rows("SELECT order_id FROM order_list WHERE (SELECT count(*) FROM order_lines l WHERE "
                          "l.order_id = order_list.order_id) != 3"),
              std::vector<std::vector<std::string>>{});
    EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_lines WHERE order_id NOT IN (SELECT order_id FROM order_list)"),
              "0");
  }

  std::vector<std::string> logins;
  for (const std::string& email : confirmed.accounts) logins.push_back(login_request(email, "pw-" + email));
  const auto replies = exchange_concurrently(server->port(), logins, 60s);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].status, 200) << confirmed.accounts[i];
    EXPECT_EQ(replies[i].body, logged_in_body(confirmed.accounts[i]));
  }

  // And the restarted server goes on writing.
  EXPECT_EQ(ask(server->port(), order_request(random_uuid(), three_lines)).body, "OK");
  EXPECT_EQ(ask(server->port(), register_request("after@shop.ru", "pw")).status, 201);
}

}  // namespace
}  // namespace vemra::testing
