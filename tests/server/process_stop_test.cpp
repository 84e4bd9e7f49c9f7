// SIGTERM and SIGINT: the listener closes at once, every request already read gets its whole reply
// (its unit committed, its payment call finished), idle kept-alive connections are closed after
// the readiness delay, and the process exits 0; past the drain limit, or on a second signal, what
// is left is cut off and the status is 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "payments/fake_payment_service.hpp"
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

// Short stand-ins for the stop's own times, so that a test waits for them in well under a second.
const std::string test_readiness_delay_ms = "300";
constexpr auto test_readiness_delay = 300ms;
// A stop with nothing left to wait for ends within milliseconds; this is slack for a loaded machine.
constexpr auto exits_within = 10s;

ServerOptions stopping_server(std::map<std::string, std::string> more_env = {}) {
  ServerOptions options;
  options.env = {{"VEMRA_TEST_READINESS_DELAY_MS", test_readiness_delay_ms}};
  for (auto& [name, value] : more_env) options.env[name] = value;
  return options;
}

std::string stored(const ServerProcess& server, const std::string& query) {
  return SqliteFile(server.dir() + "/KESTAL.db").scalar(query);
}

// The listener closes at once: a new connection is refused within a moment of the signal.
bool refuses_soon(int port) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (port_accepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void expect_clean_stop(ServerProcess& server, const char* signal_name = "SIGTERM") {
  EXPECT_EQ(server.wait_exit(exits_within), 0);
  EXPECT_NE(server.standard_error().find(std::string("vemra-api: stopped on ") + signal_name + ": every request served\n"),
            std::string::npos)
      << server.standard_error();
  // Standard output keeps its lines: the start-up ones, then the handlers' console lines.
  EXPECT_TRUE(server.standard_output().starts_with(start_output(server.port()))) << server.standard_output();
}

struct SignalCase {
  const char* name;
  int signal;
};

class StopDuringSlowBody : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopDuringSlowBody, TheRequestIsServedAndCommittedWhileNewConnectionsAreRefused) {
  ServerProcess server(stopping_server());
  const std::string request = register_request("slow@shop.ru", "pw");
  const std::size_t head_end = request.find("\r\n\r\n") + 4;
  RawConnection slow(server.port());
  slow.send(request.substr(0, head_end + 3));
  ASSERT_TRUE(server.wait_for_output("Received request", 5s, true));

  server.send_signal(GetParam().signal);
  EXPECT_TRUE(refuses_soon(server.port()));
  std::this_thread::sleep_for(test_readiness_delay * 2);  // past the delay: a busy connection stays
  slow.send(request.substr(head_end + 3));
  const auto reply = slow.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, registered_body("slow@shop.ru"));
  EXPECT_EQ(reply->field("Connection"), "close");
  EXPECT_TRUE(slow.closed_by_server());
  expect_clean_stop(server, GetParam().name);
  EXPECT_EQ(stored(server, "SELECT count(*) FROM users WHERE email = 'slow@shop.ru'"), "1");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopDuringSlowBody,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessStop, APaymentCallHeldByASlowServiceFinishesAndIsStored) {
  ASSERT_FALSE(port_accepts(5000)) << "something already listens on port 5000, the payment service's port";
  const std::string pay_url = "http://127.0.0.1:5000/page/1";
  FakePaymentService service([&](const RecordedRequest&, int) {
    std::this_thread::sleep_for(1500ms);
    return http_reply(200, "{\"message\":\"created\",\"redir_url\":\"" + pay_url + "\"}");
  });
  ServerProcess server(stopping_server());
  RawConnection paying(server.port());
  paying.send(http_request("GET", "/api/pay", "Cookie: totalPrice=1500\r\n"));
  ASSERT_TRUE(service.wait_for_requests(1, 5s));

  server.send_signal(SIGTERM);
  EXPECT_TRUE(refuses_soon(server.port()));
  const auto reply = paying.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_GE(reply->body.size(), 42u);
  const std::string payment = reply->body.substr(6, 36);
  EXPECT_EQ(reply->body, "UUID: " + payment + "\nURL: " + pay_url);
  EXPECT_EQ(reply->field("Connection"), "close");
  expect_clean_stop(server);
  EXPECT_EQ(stored(server, "SELECT url FROM pay_urls WHERE uuid = '" + payment + "'"), pay_url);
}

TEST(ProcessStop, EveryOrderOfABurstGetsItsReplyAndIsStoredOnce) {
  constexpr int orders = 64;
  ServerProcess server(stopping_server());
  const std::vector<OrderLine> lines = {{1, "Tea", 2.5, 3}, {2, "Cup", 4, 1}};
  std::vector<RawConnection> connections;
  std::vector<std::string> uuids;
  for (int i = 0; i < orders; ++i) {
    connections.emplace_back(server.port());
    ASSERT_TRUE(connections.back().connected());
  }
  for (int i = 0; i < orders; ++i) {
    uuids.push_back(random_uuid());
    connections[i].send(order_request(uuids[i], lines));
  }
  server.send_signal(SIGTERM);
  for (int i = 0; i < orders; ++i) {
    const auto reply = connections[i].read_reply();
    ASSERT_TRUE(reply) << "order " << i;
    EXPECT_EQ(reply->status, 200) << "order " << i;
    EXPECT_EQ(reply->body, "OK") << "order " << i;
  }
  EXPECT_FALSE(port_accepts(server.port()));
  expect_clean_stop(server);
  EXPECT_EQ(stored(server, "SELECT count(DISTINCT order_id) FROM order_list"), std::to_string(orders));
  EXPECT_EQ(stored(server, "SELECT count(*) FROM order_list"), std::to_string(orders));
  EXPECT_EQ(stored(server, "SELECT count(*) FROM order_lines"), std::to_string(orders * 2));
}

// A kept-alive connection is served during the readiness delay, with its reply the last one; an
// idle one is closed once the delay has passed, not before.
TEST(ProcessStop, KeptAliveConnectionsAreServedDuringTheDelayAndIdleOnesClosedAfterIt) {
  ServerProcess server(stopping_server({{"VEMRA_TEST_READINESS_DELAY_MS", "1500"}}));
  RawConnection used(server.port());
  RawConnection idle(server.port());
  for (RawConnection* c : {&used, &idle}) {
    c->send(http_request("GET", "/api/users"));
    const auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->field("Connection"));
  }
  const auto signalled = std::chrono::steady_clock::now();
  server.send_signal(SIGTERM);
  EXPECT_TRUE(refuses_soon(server.port()));

  used.send(http_request("GET", "/api/users"));
  const auto reply = used.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->field("Connection"), "close");
  EXPECT_TRUE(used.closed_by_server());

  EXPECT_TRUE(idle.closed_by_server(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1500ms);
  expect_clean_stop(server);
}

TEST(ProcessStop, ASecondSignalEndsAtOnceWithStatusOne) {
  ServerProcess server(stopping_server());
  RawConnection slow(server.port());
  slow.send(part_of_register_request());
  ASSERT_TRUE(server.wait_for_output("Received request", 5s, true));
  server.send_signal(SIGTERM);
  EXPECT_TRUE(refuses_soon(server.port()));
  EXPECT_EQ(server.wait_exit(500ms), std::nullopt) << "the first signal waits for the request";
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(2s), 1);
  EXPECT_NE(server.standard_error().find("stopped on SIGTERM: a second signal came; 1 connection(s) still open are cut off\n"),
            std::string::npos)
      << server.standard_error();
  EXPECT_TRUE(slow.closed_by_server());
}

TEST(ProcessStop, PastTheDrainLimitWhatIsLeftIsCutOffWithStatusOne) {
  ServerProcess server(stopping_server({{"VEMRA_TEST_DRAIN_LIMIT_MS", "800"}}));
  RawConnection slow(server.port());
  slow.send(part_of_register_request());
  ASSERT_TRUE(server.wait_for_output("Received request", 5s, true));
  const auto signalled = std::chrono::steady_clock::now();
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(exits_within), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 800ms);
  EXPECT_NE(server.standard_error().find("stopped on SIGTERM: the drain limit of 800 ms passed; 1 connection(s) "
                                         "still open are cut off\n"),
            std::string::npos)
      << server.standard_error();
  EXPECT_TRUE(slow.closed_by_server());
}

TEST(ProcessStop, StartAndStopEachWriteOneLogLine) {
  ServerProcess server(stopping_server());
  ASSERT_TRUE(server.wait_for_output("vemra-api: serving", 5s, true));
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(exits_within), 0);
  const std::string err = server.standard_error();
  const std::string started = "vemra-api: serving on port " + std::to_string(server.port()) + " (pid " +
                              std::to_string(server.pid()) + "), no admin port\n";
  // Two dated lines, and nothing else.
  ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(err.substr(20, started.size()), started);
  EXPECT_EQ(err.substr(20 + started.size() + 20), "vemra-api: stopped on SIGTERM: every request served\n");
  EXPECT_EQ(server.standard_output(), start_output(server.port()));
}

}  // namespace
}  // namespace vemra::testing
