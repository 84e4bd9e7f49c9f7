// make cluster-ha under a steady load of orders and registrations through the balancer, its
// standby's host lost: pg_auto_failover's rule for a lost standby is that the monitor assigns the
// primary wait_primary, whose keeper empties synchronous_standby_names, so commits stop waiting
// for the standby and writes go on (with one copy only, until the standby is back).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/failover_cluster.hpp"
#include "support/order_load.hpp"

namespace vemra::testing {
namespace {

// The monitor takes the standby for lost after 3 s (scripts/cluster-ha) and the primary's keeper
// acts within its next second; commits meanwhile wait for the standby that is gone.
constexpr std::chrono::seconds relaxed_limit{60};
// The lost standby's supervisor starts it again after 20 s; it catches up within seconds.
constexpr std::chrono::seconds return_limit{90};
constexpr int relaxed = 1;  // the load's phase once the primary is in wait_primary

TEST(ClusterStandbyLoss, WritesGoOnOnceThePrimaryStopsWaitingForTheLostStandbyAndItWaitsAgainWhenItIsBack) {
  FailoverCluster cluster(2);
  ASSERT_EQ(cluster.node_in("primary"), "node1") << cluster.states_text();
  ASSERT_EQ(cluster.node_in("secondary"), "node2") << cluster.states_text();
  ASSERT_NE(cluster.psql("node1", "SHOW synchronous_standby_names"), "");

  const std::string prefix = "standby-lost-";
  OrderLoad load({.port = cluster.port(), .clients = failover_load::clients, .account_prefix = prefix,
                  .pause_after_failure = failover_load::pause_after_failure,
                  .reply_wait = failover_load::reply_wait});
  ASSERT_TRUE(load.wait_for_replies(failover_load::replies_before_loss, std::chrono::seconds(60))) << "the load did not get going";
  cluster.lose_host("node2");
  const bool in_wait_primary = cluster.wait_for("node1", "wait_primary", relaxed_limit);
  load.set_phase(relaxed);
  const bool going_on =
      in_wait_primary && load.wait_for_as_expected(LoadKind::order, relaxed, failover_load::orders_after_loss, relaxed_limit) &&
      load.wait_for_as_expected(LoadKind::registration, relaxed, failover_load::accounts_after_loss, relaxed_limit);
  load.stop();
  ASSERT_TRUE(in_wait_primary) << "the primary was not assigned wait_primary: " << cluster.states_text();
  ASSERT_TRUE(going_on) << "orders did not go on with the standby lost: " << load.tally().describe();
  EXPECT_EQ(cluster.psql("node1", "SHOW synchronous_standby_names"), "");

  // The primary never changed: every acknowledged write is on it, and every reply was the
  // acknowledgement or the usual failure.
  const auto requests = load.requests();
  const StorageAudit audit = audit_storage(requests, cluster.stored_shop("node1", prefix));
  EXPECT_TRUE(audit.whole()) << audit.examples;
  EXPECT_GT(audit.acknowledged_orders, failover_load::orders_after_loss);
  EXPECT_GT(audit.acknowledged_accounts, 0);
  const auto unusual = unusual_replies(requests);
  EXPECT_TRUE(unusual.empty()) << unusual.size() << " unusual replies, e.g. "
                               << (unusual.empty() || !unusual[0]->reply ? "no reply" : unusual[0]->reply->raw);

  // The standby comes back, catches up, and the primary waits for it again at every commit.
  ASSERT_TRUE(cluster.wait_for("node2", "secondary", return_limit)) << cluster.states_text();
  ASSERT_TRUE(cluster.wait_for("node1", "primary", return_limit)) << cluster.states_text();
  EXPECT_NE(cluster.psql("node1", "SHOW synchronous_standby_names"), "");

  // Ctrl-C stops all of it, the nodes in their sessions of their own included.
  const pid_t balancer = cluster.launcher().balancer_pid();
  ASSERT_GT(balancer, 0);
  EXPECT_EQ(cluster.launcher().interrupt(), 130) << cluster.launcher().output();
  for (const std::string node : {"monitor", "node1", "node2"})
    EXPECT_FALSE(std::filesystem::exists(cluster.launcher().dir() + "/cluster-data/" + node + "/postmaster.pid"))
        << node << " still runs";
  EXPECT_EQ(::kill(balancer, 0), -1) << "HAProxy still runs";
}

}  // namespace
}  // namespace vemra::testing
