// The admin port: /livez and /readyz on VEMRA_ADMIN_LISTEN, readiness failing while the database
// is locked by another process and while the process stops; no admin port without the setting, and
// a setting that names no address is fatal at start-up like a bad PORT.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"
#include "support/sqlite_file.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// A registration whose body has begun to arrive, and the rest of it.
const SplitRequest slow_registration = register_request_in_two("slow@shop.ru", "pw");
std::string part_of_register_request() { return slow_registration.begun; }
std::string rest_of_register_request() { return slow_registration.rest; }

// The readiness check's own limit is a second; this is slack for a loaded machine.
constexpr auto check_answers_within = 5s;

struct AdminServer {
  explicit AdminServer(std::map<std::string, std::string> env = {})
      : admin_port(free_port()), server([&] {
          ServerOptions options;
          options.env = std::move(env);
          options.env["VEMRA_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(admin_port);
          return options;
        }()) {}
  RawReply admin(const std::string& method, const std::string& path) {
    return ask(admin_port, http_request(method, path), check_answers_within);
  }
  int admin_port;
  ServerProcess server;
};

TEST(AdminPort, LiveAndReadyWhileServing) {
  AdminServer s;
  const RawReply live = s.admin("GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "live\n");
  const RawReply ready = s.admin("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_FALSE(ready.field("Access-Control-Allow-Origin"));
  EXPECT_EQ(s.admin("GET", "/api/users").status, 404) << "the shop's routes are not on the admin port";
  EXPECT_EQ(s.admin("POST", "/readyz").status, 405);
  // And the shop's port answers as ever.
  EXPECT_EQ(ask(s.server.port(), http_request("GET", "/api/users")).body, "null\n");
  EXPECT_NE(s.server.standard_error().find("admin port 127.0.0.1:" + std::to_string(s.admin_port) + "\n"),
            std::string::npos);
}

TEST(AdminPort, NotReadyWhileAnotherProcessHoldsTheDatabaseLocked) {
  AdminServer s;
  ASSERT_EQ(s.admin("GET", "/readyz").status, 200);
  {
    SqliteFile holder(s.server.dir() + "/KESTAL.db");
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), std::nullopt);
    ASSERT_EQ(holder.exec("INSERT INTO users (email, password) VALUES ('holder@shop.ru', 'x')"), std::nullopt);
    const auto asked = std::chrono::steady_clock::now();
    const RawReply locked = s.admin("GET", "/readyz");
    EXPECT_EQ(locked.status, 503);
    EXPECT_EQ(locked.body, "database: no answer within 1000 ms\n");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(s.admin("GET", "/livez").status, 200) << "alive all the same";
    ASSERT_EQ(holder.exec("ROLLBACK"), std::nullopt);
  }
  // Ready again once the lock is gone (the check that waited for it may still be finishing).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while ((status = s.admin("GET", "/readyz").status) != 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, 200);
}

TEST(AdminPort, NotReadyWhileStoppingAndGoneWithTheProcess) {
  AdminServer s(std::map<std::string, std::string>{{"VEMRA_TEST_READINESS_DELAY_MS", "300"}});
  // A check's connection kept open, as a balancer may keep it.
  RawConnection kept(s.admin_port);
  kept.send(http_request("GET", "/livez"));
  ASSERT_TRUE(kept.read_reply());
  RawConnection slow(s.server.port());
  slow.send(part_of_register_request());
  ASSERT_TRUE(s.server.wait_for_output("Received request", 5s, true));
  s.server.send_signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  const RawReply stopping = s.admin("GET", "/readyz");
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "stopping\n");
  EXPECT_EQ(s.admin("GET", "/livez").status, 200);
  kept.send(http_request("GET", "/readyz"));
  const auto on_kept = kept.read_reply();
  ASSERT_TRUE(on_kept);
  EXPECT_EQ(on_kept->status, 503);
  EXPECT_FALSE(on_kept->field("Connection")) << "the admin port's connections are not drained";
  slow.send(rest_of_register_request());
  const auto reply = slow.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(s.server.wait_exit(10s), 0);
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_FALSE(port_accepts(s.admin_port));
}

TEST(AdminPort, NoAdminPortWithoutTheSetting) {
  for (const char* value : std::initializer_list<const char*>{"", nullptr}) {
    const int admin_port = free_port();
    ServerOptions options;
    if (value) options.env["VEMRA_ADMIN_LISTEN"] = value;
    else options.unset_env.push_back("VEMRA_ADMIN_LISTEN");
    ServerProcess server(options);
    EXPECT_FALSE(port_accepts(admin_port));
    EXPECT_EQ(ask(server.port(), http_request("GET", "/api/users")).body, "null\n");
    EXPECT_NE(server.standard_error().find("no admin port\n"), std::string::npos);
  }
}

struct BadAddress {
  const char* name;
  std::string value;
  std::string reason;
};

TEST(AdminPort, AnAddressThatCannotBeListenedOnIsFatalAtStartUp) {
  const int taken_port = free_port();
  ServerProcess holder([&] {
    ServerOptions o;
    o.env["PORT"] = std::to_string(taken_port);
    return o;
  }());
  const std::vector<BadAddress> cases = {
      {"no port", "127.0.0.1", "the admin address needs a host and a port"},
      {"no host", ":9100", "the admin address needs a host and a port"},
      {"port not a number", "127.0.0.1:admin-port", "unknown port"},
      {"port too large", "127.0.0.1:70000", "invalid port"},
      {"port taken", "127.0.0.1:" + std::to_string(taken_port), "Address already in use"},
  };
  for (const BadAddress& c : cases) {
    ServerOptions options;
    options.env["VEMRA_ADMIN_LISTEN"] = c.value;
    options.wait_until_listening = false;
    ServerProcess server(options);
    EXPECT_EQ(server.wait_exit(10s), 1) << c.name;
    EXPECT_EQ(server.standard_output(), start_output(server.port())) << c.name;
    const std::string err = server.standard_error();
    // One dated fatal line, in the style of a bad PORT.
    EXPECT_EQ(err.size() > 20 ? err.substr(20) : err, "listen tcp " + c.value + ": " + c.reason + "\n") << c.name;
  }
}

}  // namespace
}  // namespace vemra::testing
