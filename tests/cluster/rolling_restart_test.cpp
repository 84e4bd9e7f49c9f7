// scripts/cluster restart under a steady load through the balancer: every API process is stopped
// and started again in turn, while the balancer keeps its connections to them, and no request
// fails: each gets its full reply, every acknowledged order is stored once with its lines.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "support/cluster.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

enum class Kind { order, registration, check_pay };

struct Sent {
  Kind kind = Kind::order;
  std::string key;  // the order's uuid, or the registered address
  int lines = 0;
  int expected_status = 200;
  std::string expected_body;
  std::optional<RawReply> reply;
  bool as_expected() const { return reply && reply->status == expected_status && reply->body == expected_body; }
};

std::vector<OrderLine> lines_of(int count) {
  std::vector<OrderLine> lines;
  for (int i = 1; i <= count; ++i) lines.push_back({i, "Item" + std::to_string(i), 1.5 * i, i});
  return lines;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ClusterRollingRestart, EveryProcessRestartedInTurnUnderLoadFailsNoRequest) {
  TempDir dir;
  LaunchedCluster cluster(dir.path());
  constexpr int apis = 3;
  // Two clients of each kind: orders, registrations (a password hash each) and check_pay (a call
  // to the payment service each).
  constexpr int clients = 6;
  // Replies before the restart begins, and after it ends: the load runs well before and after.
  constexpr int replies_around_restart = 60;

  const std::string pay_request =
      http_request("POST", "/api/pay", "Cookie: totalPrice=1500\r\n");
  const auto pay = exchange(cluster.port(), pay_request);
  ASSERT_TRUE(pay && pay->status == 200) << (pay ? pay->raw : "no reply") << cluster.output();
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(pay->body, parts, std::regex("UUID: ([-0-9a-f]{36})"))) << pay->body;
  const std::string check_pay_request = http_request("POST", "/api/check_pay", "Cookie: uuid=" + parts[1].str() + "\r\n");

  std::vector<pid_t> before;
  for (int i = 1; i <= apis; ++i) before.push_back(cluster.api_pid(i));

  std::vector<std::vector<Sent>> sent(clients);
  std::atomic<int> replies{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int j = 0; !done; ++j) {
        Sent request;
        request.kind = static_cast<Kind>(c % 3);
        std::string bytes;
        switch (request.kind) {
          case Kind::order:
            request.key = random_uuid();
            request.lines = 1 + (c + j) % 3;
            request.expected_body = "OK";
            bytes = order_request(request.key, lines_of(request.lines));
            break;
          case Kind::registration:
            request.key = "rolling-" + std::to_string(c) + "-" + std::to_string(j) + "@shop.ru";
            request.expected_status = 201;
            request.expected_body = registered_body(request.key);
            bytes = register_request(request.key, "pw-" + std::to_string(j));
            break;
          case Kind::check_pay:
            request.expected_body = "GTHO";
            bytes = check_pay_request;
            break;
        }
        request.reply = exchange(cluster.port(), bytes);
        sent[c].push_back(std::move(request));
        ++replies;
      }
    });
  }
  const auto stop_load = [&] {
    done = true;
    for (auto& thread : threads) thread.join();
    threads.clear();
  };
  struct JoinOnExit {
    std::function<void()> stop;
    ~JoinOnExit() { stop(); }
  } join_on_exit{stop_load};

  ASSERT_TRUE(wait_until([&] { return replies >= replies_around_restart; }, std::chrono::seconds(30)));
  const CommandOutput restarted = cluster.restart();
  const int replies_after = replies;
  ASSERT_TRUE(wait_until([&] { return replies >= replies_after + replies_around_restart; }, std::chrono::seconds(30)));
  stop_load();

  EXPECT_EQ(restarted.status, 0) << restarted.err << cluster.output();
  EXPECT_NE(restarted.err.find("restart: all 3 API processes restarted"), std::string::npos) << restarted.err;
  for (int i = 1; i <= apis; ++i) {
    const pid_t now = cluster.api_pid(i);
    EXPECT_NE(now, 0) << "API process " << i;
    EXPECT_NE(now, before[i - 1]) << "API process " << i << " was not restarted";
    EXPECT_NE(cluster.output().find("API process " + std::to_string(i) + " (pid " + std::to_string(before[i - 1]) +
                                    ") stopped for a restart; starting it again"),
              std::string::npos)
        << cluster.output();
  }

  int total = 0, failed = 0;
  std::string example_failed;
  std::map<std::string, int> acknowledged_orders;
  std::set<std::string> registered;
  for (const auto& client : sent) {
    for (const Sent& request : client) {
      ++total;
      if (!request.as_expected()) {
        if (failed++ == 0) example_failed = request.reply ? request.reply->raw : "no reply (reset or timeout)";
        continue;
      }
      if (request.kind == Kind::order) acknowledged_orders[request.key] = request.lines;
      if (request.kind == Kind::registration) registered.insert(request.key);
    }
  }
  EXPECT_GT(total, 2 * replies_around_restart);
  EXPECT_EQ(failed, 0) << "of " << total << " requests, e.g. " << example_failed << "\n"
                       << restarted.err << cluster.output();

  // Every acknowledged order stored with its lines; none stored that was not sent, none twice.
  const auto stored = cluster.stored_orders();
  EXPECT_EQ(stored, acknowledged_orders);
  EXPECT_EQ(cluster.psql("SELECT count(*) - count(DISTINCT order_id) FROM order_list"), "0");
  EXPECT_EQ(cluster.psql("SELECT count(*) FROM users WHERE email LIKE 'rolling-%'"), std::to_string(registered.size()));

  // The new processes are all in the rotation.
  std::set<int> serving;
  for (int i = 0; i < 30; ++i) {
    const std::string tag = "after-" + std::to_string(i);
    const auto reply = exchange(cluster.port(), tagged(order_request(random_uuid(), lines_of(1)), tag));
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->raw : "no reply");
    serving.insert(cluster.served_by(tag));
  }
  EXPECT_EQ(serving, (std::set<int>{1, 2, 3}));

  EXPECT_EQ(cluster.stop(), 143) << cluster.output();
}

}  // namespace
}  // namespace vemra::testing
