// The shop's roads across API processes behind the balancer: each step served by another
// process, all of them on the one PostgreSQL database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/cluster.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

using ::testing::HasSubstr;

constexpr int payment_port = 5000;

RawReply ask(int port, const std::string& request) {
  auto reply = exchange(port, request);
  if (!reply) throw std::runtime_error("no reply on port " + std::to_string(port) + " to " + request);
  return *reply;
}

std::string with_cookies(const std::string& method, const std::string& target, const std::string& cookies) {
  return http_request(method, target, "Cookie: " + cookies + "\r\n");
}

// The balancer hands consecutive requests to the processes in turn; the steps below rely on it
// only to have each on another process, and check which one served each.
void expect_all_different(const Cluster& cluster, const std::vector<std::string>& tags) {
  std::set<int> processes;
  for (const auto& tag : tags) {
    const int process = cluster.served_by(tag);
    EXPECT_NE(process, 0) << "no log line for " << tag << ":\n" << cluster.balancer_log();
    processes.insert(process);
  }
  EXPECT_EQ(processes.size(), tags.size()) << cluster.balancer_log();
}

TEST(ClusterPurchaseRoad, PayOrderAndCheckEachOnAnotherProcess) {
  Cluster cluster({.apis = 3, .payments = true});

  RawReply pay = ask(cluster.port(), tagged(with_cookies("POST", "/api/pay", "totalPrice=1500"), "pay"));
  ASSERT_EQ(pay.status, 200) << pay.raw;
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(pay.body, parts, std::regex("UUID: ([-0-9a-f]{36})\nURL: (http://127.0.0.1:5000(/pay/.+))")))
      << pay.body;
  const std::string id = parts[1], page_path = parts[3];

  RawReply order = ask(cluster.port(), tagged(order_request(id, {{7, "Tea", 750, 2}}, "1500"), "order"));
  ASSERT_EQ(order.status, 200) << order.raw;
  EXPECT_EQ(order.body, "OK");

  // The payment was stored by another process: this one finds it in the shared database.
  RawReply unpaid = ask(cluster.port(), tagged(with_cookies("POST", "/api/check_pay", "uuid=" + id), "unpaid"));
  EXPECT_EQ(unpaid.status, 200) << unpaid.raw;
  EXPECT_EQ(unpaid.body, "GTHO");
  expect_all_different(cluster, {"pay", "order", "unpaid"});

  RawReply pressed = ask(payment_port, http_request("POST", page_path + "/confirm"));
  EXPECT_EQ(pressed.status, 303) << pressed.raw;
  RawReply paid = ask(cluster.port(), tagged(with_cookies("POST", "/api/check_pay", "uuid=" + id), "paid"));
  EXPECT_EQ(paid.status, 200) << paid.raw;
  EXPECT_EQ(paid.body, "OK");

  PostgresServer& db = cluster.postgres();
  EXPECT_EQ(db.psql("SELECT uuid || ' ' || url FROM pay_urls"), id + " " + parts[2].str());
  EXPECT_EQ(db.psql("SELECT order_id || ' ' || total_price FROM order_list"), id + " 1500");
  EXPECT_EQ(db.psql("SELECT item_id || ' ' || item_title || ' ' || item_price || ' ' || item_quantity "
                    "FROM order_lines WHERE order_id = '" + id + "'"),
            "7 Tea 750 2");
}

TEST(ClusterAccounts, RegisteredOnOneProcessKnownToTheOthers) {
  Cluster cluster({.apis = 3});
  const std::string email = "buyer@example.test";

  RawReply registered = ask(cluster.port(), tagged(register_request(email, "secret-1"), "register"));
  ASSERT_EQ(registered.status, 201) << registered.raw;
  RawReply logged_in = ask(cluster.port(), tagged(login_request(email, "secret-1"), "login"));
  EXPECT_EQ(logged_in.status, 200) << logged_in.raw;
  EXPECT_EQ(logged_in.body, logged_in_body(email));
  RawReply listed = ask(cluster.port(), tagged(http_request("GET", "/api/users"), "users"));
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body, "[{\"id\":1,\"email\":\"" + email + "\",\"password\":\"\"}]\n");
  expect_all_different(cluster, {"register", "login", "users"});

  // One UNIQUE constraint for every process: the address is taken whichever serves the request,
  // and the refusals use up no id.
  for (int i = 1; i <= cluster.api_count(); ++i) {
    RawReply again = ask(cluster.port(), register_request(email, "secret-2"));
    EXPECT_EQ(again.status, 500) << again.raw;
    EXPECT_EQ(again.body, error_body("Ошибка записи в базу данных"));
  }
  ASSERT_EQ(ask(cluster.port(), register_request("second@example.test", "secret-3")).status, 201);
  EXPECT_EQ(cluster.postgres().psql("SELECT string_agg(id || ' ' || email, ', ' ORDER BY id) FROM users"),
            "1 buyer@example.test, 2 second@example.test");
}

}  // namespace
}  // namespace vemra::testing
