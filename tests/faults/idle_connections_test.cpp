// Ten thousand idle connections held open, each after one served request, while other connections
// are served normally: the idle ones cost the others nothing and still answer when they speak.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

constexpr int idle_connections = 10'000;
// Descriptors beyond the idle connections: the active clients, the test's own files, the server's
// database connections and listener.
constexpr rlim_t spare_descriptors = 512;
constexpr int opening_threads = 8;
constexpr int active_rounds = 20;

TEST(IdleConnections, TenThousandHeldWhileOthersAreServed) {
  const rlim_t limit = raise_descriptor_limit();
  if (limit < idle_connections + spare_descriptors)
    GTEST_SKIP() << "the descriptor limit " << limit << " cannot hold " << idle_connections << " connections";
  ServerOptions options;
  options.max_open_files = static_cast<int>(std::min<rlim_t>(limit, 20'000));
  ServerProcess server(options);
  const int port = server.port();

  // Each connection is served once, then left idle.
  std::vector<std::vector<RawConnection>> held(opening_threads);
  std::vector<int> failed(opening_threads, 0);
  std::vector<std::thread> openers;
  for (int t = 0; t < opening_threads; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < idle_connections; i += opening_threads) {
        RawConnection connection(port);
        connection.send(http_request("GET", "/nothing"));
        const auto reply = connection.read_reply(false, 30s);
        if (!reply || reply->status != 404) ++failed[t];
        held[t].push_back(std::move(connection));
      }
    });
  }
  for (auto& opener : openers) opener.join();
  int open_failures = 0;
  for (int f : failed) open_failures += f;
  ASSERT_EQ(open_failures, 0) << "connections not served on the way to " << idle_connections;

  // Meanwhile the shop works as usual on fresh connections.
  for (int round = 0; round < active_rounds; ++round) {
    const std::string email = "active" + std::to_string(round) + "@shop.ru";
    const RawReply registered = ask(port, register_request(email, "pw"));
    EXPECT_EQ(registered.status, 201);
    EXPECT_EQ(registered.body, registered_body(email));
    const RawReply logged_in = ask(port, login_request(email, "pw"));
    EXPECT_EQ(logged_in.status, 200);
    EXPECT_EQ(logged_in.body, logged_in_body(email));
    const RawReply ordered = ask(port, order_request(random_uuid(), {{1, "Tea", 2.5, 3}}));
    EXPECT_EQ(ordered.status, 200);
    EXPECT_EQ(ordered.body, "OK");
    const RawReply listed = ask(port, http_request("GET", "/api/users"));
    EXPECT_EQ(listed.status, 200);
    EXPECT_TRUE(listed.body.find("\"email\":\"" + email + "\"") != std::string::npos) << listed.body;
  }

  // The held connections are still open and answer when they speak again.
  int silent = 0;
  for (auto& group : held) {
    for (std::size_t i = 0; i < group.size(); i += 250) {
      group[i].send(http_request("GET", "/api/users"));
      const auto reply = group[i].read_reply(false, 30s);
      if (!reply || reply->status != 200) ++silent;
    }
  }
  EXPECT_EQ(silent, 0);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace vemra::testing
