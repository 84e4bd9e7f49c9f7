// make cluster-ha under a steady load of orders and registrations through the balancer: the
// primary's host lost (kill -9 of its node's process group), the monitor promotes the standby, the
// API processes find it on their own, and nothing acknowledged is lost or stored twice; the old
// primary comes back as the standby, and losing the new primary fails back the same way.
#include <gtest/gtest.h>

#include <iostream>

#include "support/failover_cluster.hpp"
#include "support/shop_load.hpp"

namespace vemra::testing {
namespace {

constexpr int load_clients = 4;
// Acknowledged orders before a host is lost: the load is well under way on every API process.
constexpr int orders_before_loss = 40;
// Acknowledged orders sent after the loss: service is back and steady, not one lucky request.
constexpr int orders_after_loss = 30;
// The monitor takes a node for lost after 3 s and waits 6 s more before it promotes the standby
// (scripts/cluster-ha); the API's next connection finds the new primary. Past this the failover
// did not happen.
constexpr std::chrono::seconds failover_limit{60};
// The lost node's supervisor starts it again after 20 s; it then rejoins as the standby within
// seconds (pg_rewind of a few WAL segments).
constexpr std::chrono::seconds rejoin_limit{90};

std::string other(const std::string& node) { return node == "node1" ? "node2" : "node1"; }

// One failover under load: the primary `lost` goes, the other node is promoted. Every request of
// this load and of those before it (`earlier`) is audited against the rows of the new primary. The
// time from the loss to the first order acknowledged, that was sent after it, is printed: that
// order is stored on the new primary, the old one being gone.
void ride_through_loss_of(FailoverCluster& cluster, const std::string& lost, std::vector<LoadRequest>& earlier) {
  const std::string promoted = other(lost);
  ASSERT_EQ(cluster.node_in("primary"), lost) << cluster.states_text();
  ASSERT_EQ(cluster.node_in("secondary"), promoted) << cluster.states_text();
  std::vector<pid_t> apis;
  for (int i = 1; i <= 2; ++i) apis.push_back(cluster.launcher().api_pid(i));

  ShopLoad load(cluster.port(), load_clients);
  ASSERT_TRUE(load.wait_for(LoadRequest::order, orders_before_loss, {}, std::chrono::seconds(60)))
      << "the load did not get going";
  const auto lost_at = Clock::now();
  cluster.lose_host(lost);
  const bool back = load.wait_for(LoadRequest::order, orders_after_loss, lost_at, failover_limit);
  const auto& requests = load.stop();
  ASSERT_TRUE(back) << "no steady service within " << failover_limit.count() << " s of losing " << lost << " ("
                    << cluster.states_text() << ")";

  // The standby was promoted: it accepts writes, alone (wait_primary) until the lost node is back.
  const auto promoted_state = cluster.states()[promoted];
  EXPECT_TRUE(promoted_state.reported == "wait_primary" || promoted_state.reported == "primary")
      << cluster.states_text();
  EXPECT_EQ(cluster.psql(promoted, "SELECT pg_is_in_recovery()"), "f");

  auto first_stored = Clock::duration::max();
  for (const LoadRequest& request : requests)
    if (request.kind == LoadRequest::order && request.sent >= lost_at && request.acknowledged())
      first_stored = std::min(first_stored, request.answered - lost_at);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(first_stored).count();
  std::cout << "from the loss of " << lost << " to the first order stored on " << promoted << ": " << milliseconds
            << " ms\n";
  ::testing::Test::RecordProperty("failover_ms_" + lost, static_cast<int>(milliseconds));

  earlier.insert(earlier.end(), requests.begin(), requests.end());
  const LoadAudit found = audit(earlier, cluster.stored_orders(promoted), cluster.stored_accounts(promoted));
  EXPECT_GT(found.acknowledged_orders, orders_before_loss + orders_after_loss - 1);
  EXPECT_GT(found.acknowledged_accounts, 0);
  for (const std::string& fault : found.faults) ADD_FAILURE() << fault;

  // No API process was started again: each found the new primary through the multi-host URI.
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(cluster.launcher().api_pid(i), apis[i - 1]) << "API process " << i;
}

TEST(ClusterFailover, TheLostPrimarysAcknowledgedWritesAreAllOnTheStandbyItsMonitorPromotesAndFailingBackKeepsThemToo) {
  FailoverCluster cluster(2);
  std::vector<LoadRequest> requests;

  ride_through_loss_of(cluster, "node1", requests);
  if (::testing::Test::HasFatalFailure()) return;

  // The lost primary's host comes back: the monitor has it rejoin as the new primary's standby,
  // and the new primary then waits for it again at every commit.
  ASSERT_TRUE(cluster.wait_for("node1", "secondary", rejoin_limit)) << cluster.states_text();
  ASSERT_TRUE(cluster.wait_for("node2", "primary", rejoin_limit)) << cluster.states_text();
  EXPECT_NE(cluster.psql("node2", "SHOW synchronous_standby_names"), "");
  EXPECT_EQ(cluster.psql("node1", "SELECT pg_is_in_recovery()"), "t");

  ride_through_loss_of(cluster, "node2", requests);
}

}  // namespace
}  // namespace vemra::testing
