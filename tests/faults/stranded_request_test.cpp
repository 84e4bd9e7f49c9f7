// A request that arrives while no thread can be started (threads or address space exhausted) is
// served all the same: the server starts every thread it runs at start-up, and a request waits for
// nothing but those.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// Address space the server may still take once limited: enough for its small allocations, too
// little for the stack of a new thread (8 MiB).
constexpr rlim_t headroom_bytes = 1 << 20;
// Requests answered on the connections' own threads before the limit, so that every I/O thread has
// made its allocations already: connections are spread over the I/O threads in turn.
constexpr int warm_up_requests = 64;

rlim_t virtual_size_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST(StrandedRequest, IsServedWhileNoThreadCanBeStarted) {
  ServerProcess server;
  for (int i = 0; i < warm_up_requests; ++i) ASSERT_TRUE(exchange(server.port(), http_request("GET", "/nothing")));
  const rlim_t size = virtual_size_of(server.pid());
  ASSERT_GT(size, 0u);
  // The soft limit only, so that it can be lifted again without privileges.
  rlimit loose{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, nullptr, &loose), 0) << "prlimit: " << std::strerror(errno);
  rlimit tight{size + headroom_bytes, loose.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &tight, nullptr), 0) << "prlimit: " << std::strerror(errno);

  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  c.send(http_request("GET", "/api/users"));
  auto reply = c.read_reply(false, 10s);
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &loose, nullptr), 0);
  ASSERT_TRUE(reply) << server.standard_error();
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace vemra::testing
