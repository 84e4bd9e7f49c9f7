// The whole purchase road on one machine: the real API against the stand-in payment service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <regex>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace vemra::testing {
namespace {

using ::testing::HasSubstr;

constexpr int payment_port = 5000;

// A request to one of the two servers, on a connection of its own.
RawReply ask(int port, const std::string& method, const std::string& target, const std::string& cookies = "",
             const std::string& body = "") {
  std::string fields = cookies.empty() ? "" : "Cookie: " + cookies + "\r\n";
  if (!body.empty()) fields += "Content-Type: application/x-www-form-urlencoded\r\n";
  auto reply = vemra::testing::exchange(port, http_request(method, target, fields, body));
  if (!reply) throw std::runtime_error("no reply to " + method + " " + target + " on port " + std::to_string(port));
  return *reply;
}

// The first column of every row, read through a connection of its own.
std::vector<std::string> column_texts(const std::string& file, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> connection(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + file);
  sqlite3_stmt* statement_raw = nullptr;
  rc = sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement_raw, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(statement_raw, &sqlite3_finalize);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(raw));
  std::vector<std::string> texts;
  while (sqlite3_step(statement_raw) == SQLITE_ROW)
    texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement_raw, 0)));
  return texts;
}

class PurchaseRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(port_accepts(payment_port))
        << "127.0.0.1:5000 is busy: stop whatever listens there (another vemra-payments?) and run again";
    ServerOptions service;
    service.binary = payments_binary();
    service.env["PORT"] = std::to_string(payment_port);  // the port the helper waits for
    service.unset_env.push_back("VEMRA_PAYMENTS_PORT");
    payments.emplace(service);
    api.emplace();
  }

  std::optional<ServerProcess> payments;
  std::optional<ServerProcess> api;
};

TEST_F(PurchaseRoad, PayThenRecordTheOrderThenPayOnThePageUntilTheCheckSaysOk) {
  // 1. Start the payment: identifier and page address back, the identifier in the uuid cookie.
  RawReply pay = ask(api->port(), "POST", "/api/pay", "totalPrice=1500");
  ASSERT_EQ(pay.status, 200) << pay.raw;
  EXPECT_EQ(pay.field("Content-Type"), "text/plain");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(pay.body, parts, std::regex("UUID: ([-0-9a-f]{36})\nURL: (http://127.0.0.1:5000(/pay/.+))")))
      << pay.body;
  const std::string id = parts[1], page_path = parts[3];
  ASSERT_TRUE(pay.field("Set-Cookie"));
  EXPECT_THAT(*pay.field("Set-Cookie"), ::testing::StartsWith("uuid=" + id + "; Expires="));
  EXPECT_THAT(api->standard_output(), HasSubstr("PAY HERE, BABY!\n"));

  // 2. The order is recorded under the payment's identifier.
  RawReply order = ask(api->port(), "POST", "/api/add_to_cart",
                       "cart={'cart_items':[{'id':7,'title':'Tea','price':750,'quantity':2}]}; uuid=" + id +
                           "; total_price=1500");
  ASSERT_EQ(order.status, 200) << order.raw;
  EXPECT_EQ(order.body, "OK");

  // 3. Not paid yet.
  RawReply before = ask(api->port(), "POST", "/api/check_pay", "uuid=" + id);
  ASSERT_EQ(before.status, 200) << before.raw;
  EXPECT_EQ(before.body, "GTHO");

  // 4. The browser opens the payment page and presses Pay.
  RawReply page = ask(payment_port, "GET", page_path);
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_THAT(page.field("Content-Type").value_or(""), HasSubstr("text/html"));
  EXPECT_THAT(page.body, HasSubstr("1500"));
  EXPECT_THAT(page.body, HasSubstr("<form method=\"post\" action=\"" + page_path + "/confirm\">"));
  RawReply pressed = ask(payment_port, "POST", page_path + "/confirm");
  EXPECT_EQ(pressed.status, 303) << pressed.raw;
  EXPECT_EQ(pressed.field("Location"), page_path);
  EXPECT_THAT(ask(payment_port, "GET", page_path).body, HasSubstr("Paid"));

  // 5. Paid.
  RawReply after = ask(api->port(), "POST", "/api/check_pay", "uuid=" + id);
  ASSERT_EQ(after.status, 200) << after.raw;
  EXPECT_EQ(after.body, "OK");

  // The API's database holds the payment and the order, both under the identifier.
  const std::string db_file = api->dir() + "/KESTAL.db";
  EXPECT_EQ(column_texts(db_file, "SELECT uuid || ' ' || url FROM pay_urls"),
            std::vector<std::string>{id + " " + parts[2].str()});
  EXPECT_EQ(column_texts(db_file, "SELECT order_id FROM order_list"), std::vector<std::string>{id});
}

TEST_F(PurchaseRoad, APaymentThatWasNeverStartedHereIsNotFound) {
  RawReply check = ask(api->port(), "GET", "/api/check_pay", "uuid=00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(check.status, 404);
  EXPECT_EQ(check.body, "UUID не найден\n");
}

TEST_F(PurchaseRoad, WithTheServiceStoppedPaymentStartFailsAtSending) {
  payments.reset();  // killed and reaped
  RawReply pay = ask(api->port(), "GET", "/api/pay", "totalPrice=10");
  EXPECT_EQ(pay.status, 500);
  EXPECT_EQ(pay.body, "Ошибка при отправке запроса на сервер\n");
  EXPECT_FALSE(pay.field("Set-Cookie"));
}

}  // namespace
}  // namespace vemra::testing
