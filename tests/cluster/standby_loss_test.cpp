// make cluster-ha under a steady load of orders and registrations through the balancer, its
// standby's host lost: pg_auto_failover's rule for a lost standby is that the monitor assigns the
// primary wait_primary, whose keeper empties synchronous_standby_names, so commits stop waiting
// for the standby and writes go on (with one copy only, until the standby is back).
#include <gtest/gtest.h>

#include "support/failover_cluster.hpp"
#include "support/shop_load.hpp"

namespace vemra::testing {
namespace {

constexpr int load_clients = 4;
constexpr int orders_before_loss = 40;
constexpr int orders_after_loss = 30;
// The monitor takes the standby for lost after 3 s (scripts/cluster-ha) and the primary's keeper
// acts within its next second; commits meanwhile wait for the standby that is gone.
constexpr std::chrono::seconds relaxed_limit{60};
// The lost standby's supervisor starts it again after 20 s; it catches up within seconds.
constexpr std::chrono::seconds return_limit{90};

TEST(ClusterStandbyLoss, WritesGoOnOnceThePrimaryStopsWaitingForTheLostStandbyAndItWaitsAgainWhenItIsBack) {
  FailoverCluster cluster(2);
  ASSERT_EQ(cluster.node_in("primary"), "node1") << cluster.states_text();
  ASSERT_EQ(cluster.node_in("secondary"), "node2") << cluster.states_text();
  ASSERT_NE(cluster.psql("node1", "SHOW synchronous_standby_names"), "");

  ShopLoad load(cluster.port(), load_clients);
  ASSERT_TRUE(load.wait_for(LoadRequest::order, orders_before_loss, {}, std::chrono::seconds(60)))
      << "the load did not get going";
  cluster.lose_host("node2");
  const bool relaxed = cluster.wait_for("node1", "wait_primary", relaxed_limit);
  const auto relaxed_at = Clock::now();
  const bool going_on = relaxed && load.wait_for(LoadRequest::order, orders_after_loss, relaxed_at, relaxed_limit);
  const auto& requests = load.stop();
  ASSERT_TRUE(relaxed) << "the primary was not assigned wait_primary: " << cluster.states_text();
  ASSERT_TRUE(going_on) << "orders did not go on with the standby lost";
  EXPECT_EQ(cluster.psql("node1", "SHOW synchronous_standby_names"), "");

  // The primary never changed: every acknowledged write is on it.
  const LoadAudit found = audit(requests, cluster.stored_orders("node1"), cluster.stored_accounts("node1"));
  EXPECT_GT(found.acknowledged_orders, orders_before_loss + orders_after_loss - 1);
  EXPECT_GT(found.acknowledged_accounts, 0);
  for (const std::string& fault : found.faults) ADD_FAILURE() << fault;

  // The standby comes back, catches up, and the primary waits for it again at every commit.
  ASSERT_TRUE(cluster.wait_for("node2", "secondary", return_limit)) << cluster.states_text();
  ASSERT_TRUE(cluster.wait_for("node1", "primary", return_limit)) << cluster.states_text();
  EXPECT_NE(cluster.psql("node1", "SHOW synchronous_standby_names"), "");
}

}  // namespace
}  // namespace vemra::testing
