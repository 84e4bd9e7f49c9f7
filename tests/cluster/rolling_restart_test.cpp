// scripts/cluster restart under a steady load through the balancer: every API process is stopped
// and started again in turn, while the balancer keeps its connections to them, and no request
// fails: each gets its full reply, every acknowledged order is stored once with its lines.
#include <gtest/gtest.h>

#include <set>

#include "support/cluster.hpp"
#include "support/order_load.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

TEST(ClusterRollingRestart, EveryProcessRestartedInTurnUnderLoadFailsNoRequest) {
  TempDir dir;
  LaunchedCluster cluster(dir.path());
  constexpr int apis = 3;
  // Replies before the restart begins, and after it ends: the load runs well before and after.
  constexpr int replies_around_restart = 60;

  std::vector<pid_t> before;
  for (int i = 1; i <= apis; ++i) before.push_back(cluster.api_pid(i));

  // Two clients of each kind: orders, registrations (a password hash each) and check_pay (a call
  // to the payment service each).
  OrderLoad load({.port = cluster.port(),
                  .clients = {LoadKind::order, LoadKind::registration, LoadKind::check_pay, LoadKind::order,
                              LoadKind::registration, LoadKind::check_pay},
                  .account_prefix = "rolling-"});
  ASSERT_TRUE(load.wait_for_replies(replies_around_restart));
  const CommandOutput restarted = cluster.restart();
  ASSERT_TRUE(load.wait_for_replies(load.replies() + replies_around_restart));
  load.stop();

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

  const LoadTally tally = load.tally();
  EXPECT_GT(tally.total(), 2 * replies_around_restart);
  EXPECT_EQ(tally.failed(), 0) << tally.describe() << "\n" << restarted.err << cluster.output();

  // Every acknowledged order stored with its lines and every acknowledged account; nothing stored
  // that no reply acknowledged, no order twice.
  const StorageAudit audit = audit_storage(load.requests(), cluster.stored_shop(load.account_prefix()));
  EXPECT_TRUE(audit.whole()) << audit.examples;
  EXPECT_EQ(audit.orders_not_acknowledged, 0);
  EXPECT_EQ(audit.accounts_not_acknowledged, 0);

  // The new processes are all in the rotation.
  std::set<int> serving;
  for (int i = 0; i < 30; ++i) {
    const std::string tag = "after-" + std::to_string(i);
    const auto reply = exchange(cluster.port(), tagged(order_request(random_uuid(), numbered_lines(1)), tag));
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->raw : "no reply");
    serving.insert(cluster.served_by(tag));
  }
  EXPECT_EQ(serving, (std::set<int>{1, 2, 3}));

  EXPECT_EQ(cluster.stop(), 143) << cluster.output();
}

}  // namespace
}  // namespace vemra::testing
