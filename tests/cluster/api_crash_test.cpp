// kill -9 of one API process in the middle of a burst of orders through the balancer.
#include <gtest/gtest.h>

#include "support/cluster.hpp"
#include "support/order_load.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

// The load's phase for requests sent once the killed process was gone.
constexpr int after_kill = 1;

TEST(ClusterApiCrash, EveryAcknowledgedOrderIsKeptWholeAndTheBalancerKeepsServing) {
  Cluster cluster({.apis = 3});
  constexpr int clients = 8;
  constexpr int orders_per_client = 40;
  // Replies before the kill: the burst is well under way, with orders in flight on every process.
  constexpr int replies_before_kill = 80;
  constexpr int victim = 2;

  OrderLoad load({.port = cluster.port(),
                  .clients = std::vector<LoadKind>(clients, LoadKind::order),
                  .requests_per_client = orders_per_client});
  ASSERT_TRUE(load.wait_for_replies(replies_before_kill));
  cluster.kill_api(victim);  // SIGKILL, and reaped: its port no longer accepts
  load.set_phase(after_kill);
  load.finish();

  // A connection refused by the dead process is retried on another; nothing else is.
  const LoadTally after = load.tally([](const LoadRequest& request) { return request.sent_in == after_kill; });
  EXPECT_EQ(after.failed(), 0) << "not recorded though sent after the kill: " << after.describe();
  // An order is there with all its lines or not at all, and no line was written twice.
  const StorageAudit audit = audit_storage(load.requests(), cluster.stored_shop(load.account_prefix()));
  EXPECT_GT(audit.acknowledged_orders, replies_before_kill / 2);
  EXPECT_TRUE(audit.whole()) << audit.examples;

  // The balancer serves on with the other processes.
  for (int i = 0; i < 30; ++i) {
    const std::string uuid = random_uuid();
    auto reply = exchange(cluster.port(), tagged(order_request(uuid, numbered_lines(1)), "after-" + std::to_string(i)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->raw;
    EXPECT_NE(cluster.served_by("after-" + std::to_string(i)), victim);
  }
}

}  // namespace
}  // namespace vemra::testing
