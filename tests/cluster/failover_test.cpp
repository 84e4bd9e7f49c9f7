// make cluster-ha under a steady load of orders and registrations through the balancer: the
// primary's host lost (kill -9 of its node's process group), the monitor promotes the standby, the
// API processes find it on their own, and nothing acknowledged is lost or stored twice; the old
// primary comes back as the standby, and losing the new primary fails back the same way.
#include <gtest/gtest.h>

#include <iostream>

#include "support/failover_cluster.hpp"
#include "support/order_load.hpp"

namespace vemra::testing {
namespace {

// The monitor takes a node for lost after 3 s and waits 6 s more before it promotes the standby
// (scripts/cluster-ha); the API's next connection finds the new primary. Past this the failover
// did not happen.
constexpr std::chrono::seconds failover_limit{60};
// The lost node's supervisor starts it again after 20 s; it then rejoins as the standby within
// seconds (pg_rewind of a few WAL segments).
constexpr std::chrono::seconds rejoin_limit{90};
// Phases of the load.
constexpr int before_loss = 0, after_loss = 1;

std::string other(const std::string& node) { return node == "node1" ? "node2" : "node1"; }

struct Ride {
  std::string account_prefix;
  std::vector<LoadRequest> requests;
};

// Every acknowledged order and account of each ride stored on `node`, whole and once.
void expect_stored_on(const FailoverCluster& cluster, const std::string& node, const std::vector<Ride>& rides) {
  for (const Ride& ride : rides) {
    const StorageAudit audit = audit_storage(ride.requests, cluster.stored_shop(node, ride.account_prefix));
    EXPECT_TRUE(audit.whole()) << "on " << node << ": " << audit.examples;
    EXPECT_GT(audit.acknowledged_orders, failover_load::orders_after_loss);
    EXPECT_GT(audit.acknowledged_accounts, 0);
  }
}

// One failover under load: the primary `lost` goes, the other node is promoted, and every request
// of this ride and of those before it is audited against the rows of the new primary. The time
// from the loss to the first acknowledged order that was sent after it is printed: that order is
// stored on the new primary, the old one being gone.
void ride_through_loss_of(FailoverCluster& cluster, const std::string& lost, std::vector<Ride>& rides) {
  const std::string promoted = other(lost);
  ASSERT_EQ(cluster.node_in("primary"), lost) << cluster.states_text();
  ASSERT_EQ(cluster.node_in("secondary"), promoted) << cluster.states_text();
  std::vector<pid_t> apis;
  for (int i = 1; i <= 2; ++i) apis.push_back(cluster.launcher().api_pid(i));

  Ride ride{"lost-" + lost + "-"};
  OrderLoad load({.port = cluster.port(), .clients = failover_load::clients, .account_prefix = ride.account_prefix,
                  .pause_after_failure = failover_load::pause_after_failure,
                  .reply_wait = failover_load::reply_wait});
  ASSERT_TRUE(load.wait_for_replies(failover_load::replies_before_loss, std::chrono::seconds(60))) << "the load did not get going";
  const auto lost_at = std::chrono::steady_clock::now();
  cluster.lose_host(lost);
  load.set_phase(after_loss);
  const bool back =
      load.wait_for_as_expected(LoadKind::order, after_loss, failover_load::orders_after_loss, failover_limit) &&
      load.wait_for_as_expected(LoadKind::registration, after_loss, failover_load::accounts_after_loss, failover_limit);
  load.stop();
  ride.requests = load.requests();
  ASSERT_TRUE(back) << "no steady service within " << failover_limit.count() << " s of losing " << lost << " ("
                    << cluster.states_text() << "): " << load.tally().describe();

  // The standby was promoted: it accepts writes, alone (wait_primary) until the lost node is back.
  const auto promoted_state = cluster.states()[promoted];
  EXPECT_TRUE(promoted_state.reported == "wait_primary" || promoted_state.reported == "primary")
      << cluster.states_text();
  EXPECT_EQ(cluster.psql(promoted, "SELECT pg_is_in_recovery()"), "f");

  auto first_stored = std::chrono::steady_clock::duration::max();
  for (const LoadRequest& request : ride.requests)
    if (request.kind == LoadKind::order && request.sent_in == after_loss && request.as_expected())
      first_stored = std::min(first_stored, request.answered_at - lost_at);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(first_stored).count();
  std::cout << "from the loss of " << lost << " to the first order stored on " << promoted << ": " << milliseconds
            << " ms (" << load.tally().describe() << ")\n";
  ::testing::Test::RecordProperty("failover_ms_" + lost, static_cast<int>(milliseconds));

  // Meanwhile every reply was the acknowledgement or the usual failure, never a hang.
  const auto unusual = unusual_replies(ride.requests);
  EXPECT_TRUE(unusual.empty()) << unusual.size() << " unusual replies, e.g. "
                               << (unusual.empty() || !unusual[0]->reply ? "no reply" : unusual[0]->reply->raw);

  rides.push_back(std::move(ride));
  expect_stored_on(cluster, promoted, rides);

  // No API process was started again: each found the new primary through the multi-host URI.
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(cluster.launcher().api_pid(i), apis[i - 1]) << "API process " << i;
}

TEST(ClusterFailover, TheLostPrimarysAcknowledgedWritesAreAllOnTheStandbyItsMonitorPromotesAndFailingBackKeepsThemToo) {
  FailoverCluster cluster(2);
  std::vector<Ride> rides;

  ride_through_loss_of(cluster, "node1", rides);
  if (::testing::Test::HasFatalFailure()) return;

  // The lost primary's host comes back: the monitor has it rejoin as the new primary's standby,
  // and the new primary then waits for it again at every commit.
  ASSERT_TRUE(cluster.wait_for("node1", "secondary", rejoin_limit)) << cluster.states_text();
  ASSERT_TRUE(cluster.wait_for("node2", "primary", rejoin_limit)) << cluster.states_text();
  EXPECT_NE(cluster.psql("node2", "SHOW synchronous_standby_names"), "");
  EXPECT_EQ(cluster.psql("node1", "SELECT pg_is_in_recovery()"), "t");

  ride_through_loss_of(cluster, "node2", rides);
}

}  // namespace
}  // namespace vemra::testing
