// make cluster's balancer checks each API process's /readyz on its admin port: a process frozen
// by SIGSTOP (its check unanswered) and processes whose database is gone (their check answered
// 503) are taken out of the rotation, and come back once they can serve again.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/cluster.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

// Two checks 500 ms apart, each given a second to answer, with room for a loaded machine.
constexpr std::chrono::seconds state_change_within{15};

// Where `text` appears in the balancer's log at or after `from`; npos when it does not in time.
std::size_t wait_for_log(const LaunchedCluster& cluster, const std::string& text, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + state_change_within;
  for (;;) {
    const std::size_t at = cluster.balancer_log().find(text, from);
    if (at != std::string::npos || std::chrono::steady_clock::now() > deadline) return at;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string one_order() { return order_request(random_uuid(), {{1, "Item", 2.5, 1}}); }

TEST(ClusterReadinessCheck, AFrozenProcessIsTakenOutAndComesBackWhenItResumes) {
  TempDir dir;
  LaunchedCluster cluster(dir.path());
  constexpr int frozen = 2;
  const pid_t pid = cluster.api_pid(frozen);
  ASSERT_GT(pid, 0) << cluster.output();
  const std::size_t from = cluster.balancer_log().size();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct ResumeOnExit {
    pid_t pid;
    ~ResumeOnExit() { ::kill(pid, SIGCONT); }
  } resume{pid};

  const std::size_t down = wait_for_log(cluster, "Server apis/api2 is DOWN", from);
  ASSERT_NE(down, std::string::npos) << cluster.balancer_log();
  for (int i = 0; i < 20; ++i) {
    const std::string tag = "frozen-" + std::to_string(i);
    const auto reply = exchange(cluster.port(), tagged(one_order(), tag));
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->raw : "no reply");
    EXPECT_NE(cluster.served_by(tag), frozen);
  }

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_NE(wait_for_log(cluster, "Server apis/api2 is UP", down), std::string::npos) << cluster.balancer_log();
  EXPECT_EQ(cluster.stop(), 143) << cluster.output();
}

TEST(ClusterReadinessCheck, ProcessesWhoseDatabaseIsGoneAreTakenOutByTheir503) {
  TempDir dir;
  LaunchedCluster cluster(dir.path());
  const std::size_t from = cluster.balancer_log().size();
  cluster.stop_postgres();

  // Taken out by the answer of /readyz, not by a failed connection: the processes serve on.
  std::size_t last_down = from;
  for (int i = 1; i <= 3; ++i) {
    const std::size_t down = wait_for_log(
        cluster, "Server apis/api" + std::to_string(i) + " is DOWN, reason: Layer7 wrong status, code: 503", from);
    ASSERT_NE(down, std::string::npos) << cluster.balancer_log();
    last_down = std::max(last_down, down);
  }
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(port_accepts(cluster.api_port(i))) << "API process " << i;
  // With no process in the rotation the balancer answers itself, at once.
  const auto refused = exchange(cluster.port(), one_order());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << refused->raw;

  cluster.start_postgres();
  for (int i = 1; i <= 3; ++i)
    ASSERT_NE(wait_for_log(cluster, "Server apis/api" + std::to_string(i) + " is UP", last_down), std::string::npos)
        << cluster.balancer_log();
  const auto reply = exchange(cluster.port(), one_order());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->raw;
  EXPECT_EQ(cluster.stop(), 143) << cluster.output();
}

}  // namespace
}  // namespace vemra::testing
