// An API process frozen by SIGSTOP still accepts connections (the kernel completes them), so only a
// check that waits for an answer takes it out of the rotation; SIGCONT brings it back.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/cluster.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

// Two checks of 500 ms apart, each given a second to answer, with room for a loaded machine.
constexpr std::chrono::seconds state_change_within{15};

// Where `text` appears in the balancer's log at or after `from`; npos when it does not in time.
std::size_t wait_for_log(const Cluster& cluster, const std::string& text, std::size_t from = 0) {
  const auto deadline = std::chrono::steady_clock::now() + state_change_within;
  for (;;) {
    const std::size_t at = cluster.balancer_log().find(text, from);
    if (at != std::string::npos || std::chrono::steady_clock::now() > deadline) return at;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends `count` tagged orders through the balancer; how many of them API process `api` served.
int orders_served_by(Cluster& cluster, int api, int count, const std::string& prefix) {
  int served = 0;
  for (int i = 0; i < count; ++i) {
    const std::string tag = prefix + std::to_string(i);
    const auto reply = exchange(cluster.port(), tagged(order_request(random_uuid(), {{1, "Item", 2.5, 1}}), tag));
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->raw : "no reply");
    if (cluster.served_by(tag) == api) ++served;
  }
  return served;
}

TEST(ClusterApiFreeze, AFrozenProcessIsTakenOutOfTheRotationAndComesBackWhenItResumes) {
  Cluster cluster({.apis = 3});
  constexpr int frozen = 2;
  ASSERT_EQ(::kill(cluster.api(frozen).pid(), SIGSTOP), 0);
  struct ResumeOnExit {
    pid_t pid;
    ~ResumeOnExit() { ::kill(pid, SIGCONT); }
  } resume{cluster.api(frozen).pid()};
  ASSERT_TRUE(port_accepts(cluster.api(frozen).port())) << "a frozen process's port still accepts";

  const std::size_t down = wait_for_log(cluster, "Server apis/api2 is DOWN");
  ASSERT_NE(down, std::string::npos) << cluster.balancer_log();
  EXPECT_EQ(orders_served_by(cluster, frozen, 30, "frozen-"), 0);

  ASSERT_EQ(::kill(cluster.api(frozen).pid(), SIGCONT), 0);
  ASSERT_NE(wait_for_log(cluster, "Server apis/api2 is UP", down), std::string::npos) << cluster.balancer_log();
  EXPECT_GT(orders_served_by(cluster, frozen, 30, "resumed-"), 0);
}

}  // namespace
}  // namespace vemra::testing
