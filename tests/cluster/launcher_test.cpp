// scripts/cluster as an operator runs it: a process killed under load is started again by its
// supervisor while the balancer serves on; SIGTERM to the launcher stops everything; a second
// launch in the same directory copes with a lost password file and loose modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/cluster.hpp"
#include "support/order_load.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

// What the launcher waits before it starts a failed process again, and what the process then
// needs until it accepts: a restart far slower than this is not the back-off at work.
constexpr std::chrono::seconds back_again_within{15};
// The load's phase for requests sent once the killed process was gone.
constexpr int after_kill = 1;

// No process with this id: it has ended and its parent, the supervisor, has reaped it, which
// happens only once every thread has ended and so every socket is closed. (A zombie thread group
// leader is not enough: its other threads may still hold the sockets open.)
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

TEST(ClusterLauncher, AProcessKilledUnderLoadIsStartedAgainWhileTheBalancerServesOn) {
  TempDir dir;
  LaunchedCluster cluster(dir.path());
  constexpr int victim = 2;
  constexpr int clients = 6;
  // Replies before the kill: the load is well under way, with orders in flight on every process.
  constexpr int replies_before_kill = 60;
  const pid_t killed_pid = cluster.api_pid(victim);
  const pid_t others_before[] = {cluster.api_pid(1), cluster.api_pid(3)};
  ASSERT_GT(killed_pid, 0) << cluster.output();

  OrderLoad load({.port = cluster.port(), .clients = std::vector<LoadKind>(clients, LoadKind::order)});
  ASSERT_TRUE(load.wait_for_replies(replies_before_kill));
  ASSERT_EQ(::kill(killed_pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return gone(killed_pid); }, std::chrono::seconds(5)));
  load.set_phase(after_kill);

  // Back under a new process id, accepting on its port, and in the rotation again.
  ASSERT_TRUE(wait_until(
      [&] {
        const pid_t now = cluster.api_pid(victim);
        return now != 0 && now != killed_pid && port_accepts(cluster.api_port(victim));
      },
      back_again_within))
      << cluster.output();
  bool served_again = false;
  for (int i = 0; i < 60 && !served_again; ++i) {
    const std::string tag = "again-" + std::to_string(i);
    const auto reply = exchange(cluster.port(), tagged(order_request(random_uuid(), numbered_lines(1)), tag));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->raw;
    served_again = cluster.served_by(tag) == victim;
    if (!served_again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served_again) << "the restarted process got no request through the balancer";
  ASSERT_TRUE(load.wait_for_replies(load.replies() + 30));
  load.stop();

  EXPECT_NE(cluster.output().find("API process 2 (pid " + std::to_string(killed_pid) +
                                  ") failed: killed by SIGKILL (status 137); starting it again in 1 s"),
            std::string::npos)
      << cluster.output();
  EXPECT_EQ(cluster.api_pid(1), others_before[0]) << "the other processes serve on untouched";
  EXPECT_EQ(cluster.api_pid(3), others_before[1]);

  // Only requests in flight on the killed process may fail; later ones are retried elsewhere when
  // its port refuses them.
  const LoadTally after = load.tally([](const LoadRequest& request) { return request.sent_in == after_kill; });
  EXPECT_EQ(after.failed(), 0) << "not recorded though sent after the kill: " << after.describe() << "\n"
                               << cluster.balancer_log() << cluster.output();
  const StorageAudit audit = audit_storage(load.requests(), cluster.stored_shop(load.account_prefix()));
  EXPECT_GT(audit.acknowledged_orders, replies_before_kill);
  EXPECT_TRUE(audit.whole()) << audit.examples;

  EXPECT_EQ(cluster.stop(), 143) << cluster.output();
}

TEST(ClusterLauncher, SigtermStopsEverythingAndASecondLaunchMendsPasswordAndModes) {
  TempDir dir;
  const std::string first_order = random_uuid();
  {
    LaunchedCluster cluster(dir.path());
    const auto reply = exchange(cluster.port(), order_request(first_order, numbered_lines(2)));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->raw;

    std::vector<pid_t> started{cluster.balancer_pid(), cluster.payments_pid()};
    for (int i = 1; i <= 3; ++i) started.push_back(cluster.api_pid(i));
    for (const pid_t pid : started) ASSERT_GT(pid, 0) << cluster.output();

    EXPECT_EQ(cluster.stop(), 143) << cluster.output();
    for (const pid_t pid : started) EXPECT_TRUE(gone(pid)) << "process " << pid << " outlived the launcher";
    EXPECT_FALSE(port_accepts(cluster.port()));
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(port_accepts(cluster.api_port(i)));
    EXPECT_FALSE(std::filesystem::exists(dir.file("cluster-data/pgdata/postmaster.pid")))
        << "PostgreSQL still runs";
  }

  // An operator's mishaps between two launches: the password file lost, and the directories and
  // logs of an older launcher, readable by everyone.
  std::filesystem::remove(dir.file("cluster-data/password"));
  ::chmod(dir.file("cluster-apis").c_str(), 0755);
  ::chmod(dir.file("cluster-apis/1").c_str(), 0755);
  ::chmod(dir.file("cluster-apis/1/stderr.log").c_str(), 0644);
  ::chmod(dir.file("cluster-apis/balancer.log").c_str(), 0644);

  LaunchedCluster again(dir.path());
  // The API processes reached PostgreSQL with the new password: they start only once they have.
  const std::string second_order = random_uuid();
  const auto reply = exchange(again.port(), order_request(second_order, numbered_lines(1)));
  ASSERT_TRUE(reply) << again.output() << again.balancer_log();
  EXPECT_EQ(reply->status, 200) << reply->raw;
  EXPECT_NE(again.output().find("cluster-data/password was missing"), std::string::npos) << again.output();
  const auto stored = again.stored_orders();
  EXPECT_EQ(stored.count(first_order), 1u) << "the first launch's order is kept";
  EXPECT_EQ(stored.count(second_order), 1u);

  for (const char* path : {"cluster-data", "cluster-apis", "cluster-apis/1", "cluster-apis/3"})
    EXPECT_EQ(mode_of(dir.file(path)), 0700) << path;
  for (const char* path : {"cluster-data/password", "cluster-data/payments.log", "cluster-apis/haproxy.cfg",
                           "cluster-apis/balancer.log", "cluster-apis/1/stdout.log", "cluster-apis/1/stderr.log",
                           "cluster-apis/3/stdout.log"})
    EXPECT_EQ(mode_of(dir.file(path)), 0600) << path;
}

}  // namespace
}  // namespace vemra::testing
