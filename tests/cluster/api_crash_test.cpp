// kill -9 of one API process in the middle of a burst of orders through the balancer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "support/cluster.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

struct Sent {
  std::string uuid;
  int lines = 0;
  bool after_kill = false;  // sent once the killed process was gone
  std::optional<RawReply> reply;
  bool acknowledged() const { return reply && reply->status == 200 && reply->body == "OK"; }
};

std::vector<OrderLine> lines_of(int count) {
  std::vector<OrderLine> lines;
  for (int i = 1; i <= count; ++i) lines.push_back({i, "Item" + std::to_string(i), 1.5 * i, i});
  return lines;
}

TEST(ClusterApiCrash, EveryAcknowledgedOrderIsKeptWholeAndTheBalancerKeepsServing) {
  Cluster cluster({.apis = 3});
  constexpr int clients = 8;
  constexpr int orders_per_client = 40;
  // Replies before the kill: the burst is well under way, with orders in flight on every process.
  constexpr int replies_before_kill = 80;
  constexpr int victim = 2;

  std::vector<std::vector<Sent>> sent(clients);
  std::atomic<int> replies{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int j = 0; j < orders_per_client; ++j) {
        Sent order{random_uuid(), 1 + (c + j) % 3, killed.load()};
        order.reply = exchange(cluster.port(), order_request(order.uuid, lines_of(order.lines)));
        sent[c].push_back(std::move(order));
        ++replies;
      }
    });
  }
  while (replies < replies_before_kill) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cluster.kill_api(victim);  // SIGKILL, and reaped: its port no longer accepts
  killed = true;
  for (auto& thread : threads) thread.join();

  const auto stored = cluster.stored_orders();
  int acknowledged = 0, missing = 0, partial = 0, refused_after_kill = 0;
  std::string example_missing, example_partial, example_refused;
  for (const auto& client : sent) {
    for (const Sent& order : client) {
      // A connection refused by the dead process is retried on another; nothing else is.
      if (order.after_kill && !order.acknowledged() && refused_after_kill++ == 0)
        example_refused = order.reply ? order.reply->raw : "no reply";
      const auto found = stored.find(order.uuid);
      if (order.acknowledged()) {
        ++acknowledged;
        if (found == stored.end() && missing++ == 0) example_missing = order.uuid;
      }
      // An order is there with all its lines or not at all, and no line was written twice.
      if (found != stored.end() && found->second != order.lines && partial++ == 0)
        example_partial = order.uuid + ": " + std::to_string(found->second) + " of " + std::to_string(order.lines);
    }
  }
  EXPECT_GT(acknowledged, replies_before_kill / 2);
  EXPECT_EQ(refused_after_kill, 0) << "not recorded though sent after the kill, e.g. " << example_refused;
  EXPECT_EQ(missing, 0) << "of " << acknowledged << " acknowledged orders, e.g. " << example_missing
                        << ", are missing from PostgreSQL";
  EXPECT_EQ(partial, 0) << "orders with other lines than sent, e.g. " << example_partial;

  // The balancer serves on with the other processes.
  for (int i = 0; i < 30; ++i) {
    const std::string uuid = random_uuid();
    auto reply = exchange(cluster.port(), tagged(order_request(uuid, lines_of(1)), "after-" + std::to_string(i)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->raw;
    EXPECT_NE(cluster.served_by("after-" + std::to_string(i)), victim);
  }
}

}  // namespace
}  // namespace vemra::testing
