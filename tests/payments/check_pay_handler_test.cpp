/*
 * Sends checkPayHandler a uuid cookie and checks the reply against a temporary database and a fake
 * payment service. The handler's path has three stops: the cookie itself (400), the lookup in
 * pay_urls (404, or 500 when the query fails) and the call to the service (500 when it fails or
 * its reply cannot be read). Past them the reply is 200 with OK or GTHO. The fake service takes a
 * fixed port, so one instance has to be gone before the next is built.
 */
#include "payments/check_pay_handler.hpp"

#include <gtest/gtest.h>

#include "payments/fake_payment_service.hpp"
#include "support/handler_call.hpp"
#include "support/temp_database.hpp"

namespace vemra::payments {
namespace {

using vemra::testing::call_handler;
using vemra::testing::Console;
using vemra::testing::cookie_field;
using vemra::testing::FakePaymentService;
using vemra::testing::FakeReply;
using vemra::testing::http_reply;
using vemra::testing::RecordedRequest;
using vemra::testing::TempDatabase;

// The letters are lower case on purpose of the table below: the same identifier in upper case must
// be answered with 404.
constexpr const char* known_id = "5c1f0d7e-3b2a-4c9d-8e6f-a1b2c3d4e5f6";

class CheckPayHandler : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test and runs this first, so the known identifier is
  // stored before the handler is called.
  void SetUp() override {
    database.exec(std::string("INSERT INTO pay_urls (uuid, url) VALUES ('") + known_id + "', 'http://page')");
  }
  TempDatabase database;
};

// The reply is captured by value because the script is called from the service's threads after
// this function has returned.
FakePaymentService::Script answers(FakeReply reply) {
  return [reply](const RecordedRequest&, int) { return reply; };
}

struct Case {
  std::optional<std::string> cookies;
  std::optional<FakeReply> service_reply;  // none: nothing listens on the service's port
  int status;
  const char* body;
  // Compared only when service_reply is set, since without a fake service there is nothing to
  // count.
  bool service_asked;
};

TEST_F(CheckPayHandler, AnswersByItsTable) {
  const std::string known = std::string("uuid=") + known_id;
  const FakeReply paid = http_reply(200, R"({"mes":"OK"})");
  // Only the exact text OK in "mes" counts as paid: other case or added blanks give GTHO, and the
  // HTTP status plays no part. JSON without a "mes", even a bare null, is still readable and gives
  // GTHO; an empty or non-JSON body gives 500.
  const Case cases[] = {
      {std::nullopt, paid, 400, "Не найден cookie с uuid\n", false},
      {"other=1", paid, 400, "Не найден cookie с uuid\n", false},
      {"uuid=", paid, 400, "Пустое значение uuid\n", false},
      {"uuid=\"\"", paid, 400, "Пустое значение uuid\n", false},
      {"uuid=never-issued", paid, 404, "UUID не найден\n", false},
      {"uuid=5C1F0D7E-3B2A-4C9D-8E6F-A1B2C3D4E5F6", paid, 404, "UUID не найден\n", false},
      {known, paid, 200, "OK", true},
      {"uuid=\"" + std::string(known_id) + "\"; uuid=x", paid, 200, "OK", true},
      {known, http_reply(500, R"({"mes":"OK"})"), 200, "OK", true},
      {known, http_reply(200, R"({"mes":"ok"})"), 200, "GTHO", true},
      {known, http_reply(200, R"({"mes":" OK"})"), 200, "GTHO", true},
      {known, http_reply(200, R"({"mes":"OK "})"), 200, "GTHO", true},
      {known, http_reply(200, R"({"mes":"NOT PAID"})"), 200, "GTHO", true},
      {known, http_reply(200, R"({"status":"OK"})"), 200, "GTHO", true},
      {known, http_reply(200, "null"), 200, "GTHO", true},
      {known, std::nullopt, 500, "Ошибка при отправке запроса на сервер\n", false},
      {known, http_reply(200, ""), 500, "Ошибка при чтении ответа от сервера\n", true},
      {known, http_reply(200, "OK"), 500, "Ошибка при чтении ответа от сервера\n", true},
  };
  for (const Case& c : cases) {
    const std::string label = c.cookies.value_or("<no cookie>") + " / " + (c.service_reply ? c.service_reply->bytes : "down");
    // Lives for one row, so its destructor frees the port before the next row starts a service or
    // expects none.
    std::optional<FakePaymentService> service;
    if (c.service_reply) service.emplace(answers(*c.service_reply));
    auto outcome = call_handler(checkPayHandler, {.method = "POST", .cookie_fields = cookie_field(c.cookies)}, Console::captured);

    EXPECT_EQ(outcome.status, c.status) << label;
    EXPECT_EQ(outcome.body, c.body) << label;
    EXPECT_EQ(outcome.content_type, c.status == 200 ? "text/plain" : "text/plain; charset=utf-8") << label;
    EXPECT_EQ(outcome.console, "") << label;
    EXPECT_EQ(outcome.set_cookie_count, 0) << label;
    if (service) {
      // The fake records a request before it replies, so a handler that has received its reply has
      // its request in this list.
      auto requests = service->requests();
      EXPECT_EQ(!requests.empty(), c.service_asked) << label;
      if (!requests.empty()) {
        EXPECT_EQ(requests[0].body, std::string(R"({"uuid":")") + known_id + "\"}") << label;
      }
    }
  }
}

TEST_F(CheckPayHandler, AnExistenceQueryThatCannotRunIsACheckFailure) {
  FakePaymentService service(answers(http_reply(200, R"({"mes":"OK"})")));
  database.exec("DROP TABLE pay_urls");
  auto outcome = call_handler(checkPayHandler, {.cookie_fields = {std::string("uuid=") + known_id}}, Console::captured);
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, "Ошибка при проверке uuid в базе данных\n");
  EXPECT_EQ(outcome.console, "");
  // The cookie is valid and a service is listening, so a count of zero shows that the handler
  // stopped at the lookup.
  EXPECT_EQ(service.connections_accepted(), 0);
}

}  // namespace
}  // namespace vemra::payments
