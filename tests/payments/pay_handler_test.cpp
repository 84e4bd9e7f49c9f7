/*
 * Follows payHandler from the totalPrice cookie, through the request to a fake payment service, to
 * the row in pay_urls and the reply with its uuid cookie. One group of tests covers successful
 * payments and the forms an amount may take; the other stops the handler at each stage and checks
 * what it had done by then. Failures must set no cookie, and the captured console output is
 * compared as well, since the handler prints there. The fake service holds a fixed port, so two of
 * them cannot live at the same time.
 */
#include "payments/pay_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "payments/cookie_expiry.hpp"
#include "payments/fake_payment_service.hpp"
#include "support/handler_call.hpp"
#include "support/temp_database.hpp"

namespace vemra::payments {
namespace {

using ::testing::MatchesRegex;
using vemra::testing::call_handler;
using vemra::testing::Console;
using vemra::testing::cookie_field;
using vemra::testing::FakePaymentService;
using vemra::testing::FakeReply;
using vemra::testing::http_reply;
using vemra::testing::RecordedRequest;
using vemra::testing::StoredRow;
using vemra::testing::StoredValue;
using vemra::testing::TempDatabase;
using Type = StoredValue::Type;

// The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
constexpr const char* uuid_pattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// Only text inside the scripted reply: it has to come back unchanged in the response body and in
// the database.
constexpr const char* page = "http://127.0.0.1:5000/pay/page";

FakePaymentService::Script answers(FakeReply reply) {
  return [reply](const RecordedRequest&, int) { return reply; };
}

// The handler takes the address from redir_url; the reply without that field is tested further
// down.
FakeReply page_reply() { return http_reply(200, std::string(R"({"message":"registered","redir_url":")") + page + "\"}"); }

class PayHandler : public ::testing::Test {
 protected:
  TempDatabase database;
  // The query sets no order, so the tests use it for a single row, for emptiness or for a count.
  std::vector<StoredRow> pay_urls() const { return database.rows("SELECT uuid, url FROM pay_urls"); }
};

TEST_F(PayHandler, StartsAPaymentAndHandsBackItsIdentifierAndPage) {
  FakePaymentService service(answers(page_reply()));
  const auto before = std::chrono::system_clock::now();
  auto outcome = call_handler(payHandler, {.method = "POST", .cookie_fields = {"totalPrice=1500"}}, Console::captured);
  const auto after = std::chrono::system_clock::now();

  EXPECT_EQ(outcome.console, "PAY HERE, BABY!\n");
  ASSERT_EQ(outcome.status, 200) << outcome.body;
  EXPECT_EQ(outcome.content_type, "text/plain");
  std::smatch match;
  // regex_match must cover the whole body, and the dot does not match a line feed, so one after
  // the address would fail here. The groups are read below, hence the assertion that stops the
  // test.
  ASSERT_TRUE(std::regex_match(outcome.body, match, std::regex(std::string("UUID: (") + uuid_pattern + ")\nURL: (.*)")))
      << outcome.body;
  const std::string id = match[1];
  EXPECT_EQ(match[2].str(), page);  // and no line feed after it

  // The cookie names the payment for 30 minutes from the moment the reply was made, nothing more.
  ASSERT_EQ(outcome.set_cookie_count, 1);
  // The cookie drops fractions of a second, so a call from 10:00:00.9 to 10:00:01.1 may expire at
  // 10:30:00 or 10:30:01, and both are right.
  const std::string earliest = uuid_cookie(id, before), latest = uuid_cookie(id, after);
  EXPECT_TRUE(*outcome.set_cookie == earliest || *outcome.set_cookie == latest) << *outcome.set_cookie;
  // The pattern must match the complete text, so a further attribute such as Path would fail it.
  EXPECT_THAT(*outcome.set_cookie, MatchesRegex("uuid=[-0-9a-f]+; Expires=[A-Z][a-z][a-z], [0-9]{2} [A-Z][a-z][a-z] "
                                                "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/pay");
  // The identifier from the response body must be the one sent to the service and the one stored,
  // and the sum goes out as a JSON number without quotes.
  EXPECT_EQ(requests[0].body, R"({"id":")" + id + R"(","sum":1500})");
  EXPECT_EQ(pay_urls(), (std::vector<StoredRow>{{{Type::text, id}, {Type::text, page}}}));
}

TEST_F(PayHandler, SendsTheAmountAsWrittenInAnyOfItsForms) {
  FakePaymentService service(answers(page_reply()));
  // The service gets the parsed number, not the cookie's text: 1.5e3 and 0x1.77p10 both arrive as
  // 1500, and 1e-400, too small for a double, as 0. Of two totalPrice cookies the first counts.
  const std::pair<const char*, const char*> cases[] = {
      {"totalPrice=1500", "1500"},    {"totalPrice=\"1500\"", "1500"}, {"totalPrice=1_500", "1500"},
      {"totalPrice=1.5e3", "1500"},   {"totalPrice=0x1.77p10", "1500"}, {"totalPrice=-5", "-5"},
      {"totalPrice=1e-400", "0"},     {"totalPrice=0", "0"},            {"totalPrice=19.99", "19.99"},
      {"a=1; totalPrice=12.5; totalPrice=7", "12.5"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto outcome = call_handler(payHandler, {.cookie_fields = {cases[i].first}}, Console::captured);
    ASSERT_EQ(outcome.status, 200) << cases[i].first << ": " << outcome.body;
    // One service serves all the rows and keeps every request, so row i waits for i + 1 of them
    // and reads entry i.
    ASSERT_TRUE(service.wait_for_requests(i + 1, std::chrono::seconds(5)));
    EXPECT_THAT(service.requests()[i].body, ::testing::EndsWith(std::string(",\"sum\":") + cases[i].second + "}"))
        << cases[i].first;
  }
}

TEST_F(PayHandler, WithoutTheAmountCookieListsTheCookiesThatCame) {
  struct Case {
    std::optional<std::string> cookies;
    const char* cookie_lines;
  } cases[] = {
      {std::nullopt, ""},
      {"a=1; b=x y", "a=1\nb=\"x y\"\n"},
      {"totalprice=5; q=\"v\"; e=", "totalprice=5\nq=\"v\"\ne=\n"},
      {"totalPrice=\"bad\\value\"", ""},
  };
  FakePaymentService service(answers(page_reply()));
  for (const Case& c : cases) {
    auto outcome = call_handler(payHandler, {.cookie_fields = cookie_field(c.cookies)}, Console::captured);
    EXPECT_EQ(outcome.console, std::string("PAY HERE, BABY!\nНе удалось получить amount из cookies\n\nPrinting all "
                                           "cookies\n") + c.cookie_lines)
        << c.cookies.value_or("<none>");
    EXPECT_EQ(outcome.status, 400);
    EXPECT_EQ(outcome.body, "Не удалось получить amount из cookies\n");
    EXPECT_EQ(outcome.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(outcome.set_cookie_count, 0);
  }
  // Checked once after the loop, which covers all the rows because they share this service.
  EXPECT_EQ(service.connections_accepted(), 0);
  EXPECT_TRUE(pay_urls().empty());
}

TEST_F(PayHandler, AnAmountOutsideTheSyntaxIsRefusedBeforeTheServiceIsAsked) {
  FakePaymentService service(answers(page_reply()));
  // Quotes are taken off but blanks inside them stay, so "\" 1500\"" reaches the parser with its
  // leading blank and is refused. 1e400 and 0x1p1024 are well formed but exceed the largest finite
  // double.
  for (const char* cookie : {"totalPrice=", "totalPrice=\" 1500\"", "totalPrice=1__500", "totalPrice=_1500",
                             "totalPrice=1500_", "totalPrice=1e400", "totalPrice=0x1p1024", "totalPrice=12,5"}) {
    auto outcome = call_handler(payHandler, {.cookie_fields = {std::string(cookie)}}, Console::captured);
    EXPECT_EQ(outcome.console, "PAY HERE, BABY!\nНекорректное значение amount в cookies\n") << cookie;
    EXPECT_EQ(outcome.status, 400) << cookie;
    EXPECT_EQ(outcome.body, "Некорректное значение amount в cookies\n") << cookie;
  }
  EXPECT_EQ(service.connections_accepted(), 0);
  EXPECT_TRUE(pay_urls().empty());
}

TEST_F(PayHandler, EachStageOfAFailedCallHasItsReplyAndStoresNothing) {
  struct Case {
    const char* amount;
    std::optional<FakeReply> service_reply;  // none: nothing listens
    const char* message;
  } cases[] = {
      {"NaN", page_reply(), "Ошибка при создании запроса"},
      {"-Inf", page_reply(), "Ошибка при создании запроса"},
      {"infinity", page_reply(), "Ошибка при создании запроса"},
      {"1500", std::nullopt, "Ошибка при отправке запроса на сервер"},
      {"1500", http_reply(200, ""), "Ошибка при чтении ответа от сервера"},
      {"1500", http_reply(502, "Bad Gateway"), "Ошибка при чтении ответа от сервера"},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each row, which leaves the port free for the row where nothing may
    // be listening.
    std::optional<FakePaymentService> service;
    if (c.service_reply) service.emplace(answers(*c.service_reply));
    auto outcome = call_handler(payHandler, {.cookie_fields = {std::string("totalPrice=") + c.amount}}, Console::captured);
    EXPECT_EQ(outcome.console, std::string("PAY HERE, BABY!\n") + c.message + "\n") << c.amount;
    EXPECT_EQ(outcome.status, 500) << c.amount;
    EXPECT_EQ(outcome.body, std::string(c.message) + "\n") << c.amount;
    EXPECT_EQ(outcome.set_cookie_count, 0) << c.amount;
    if (service && std::string(c.message) == "Ошибка при создании запроса") {
      // A service is up for these rows, so zero connections shows that the failure came before any
      // attempt to send.
      EXPECT_EQ(service->connections_accepted(), 0) << c.amount;
    }
  }
  EXPECT_TRUE(pay_urls().empty());
}

TEST_F(PayHandler, AReplyWithoutPageAddressStoresAnEmptyOne) {
  // A 500 from the service is no failure for the handler as long as the body is readable JSON.
  FakePaymentService service(answers(http_reply(500, R"({"message":"no page for you"})")));
  auto outcome = call_handler(payHandler, {.cookie_fields = {"totalPrice=10"}}, Console::captured);
  ASSERT_EQ(outcome.status, 200);
  EXPECT_THAT(outcome.body, ::testing::EndsWith("\nURL: "));
  auto rows = pay_urls();
  ASSERT_EQ(rows.size(), 1u);
  // Column 1 is url in the query's order; it must hold an empty text, not NULL.
  EXPECT_EQ(rows[0][1], (StoredValue{Type::text, ""}));
}

TEST_F(PayHandler, AFailedInsertIsASavingFailureWithoutCookie) {
  FakePaymentService service(answers(page_reply()));
  // The missing table is noticed only at the insert, which comes after the service's reply.
  database.exec("DROP TABLE pay_urls");
  auto outcome = call_handler(payHandler, {.cookie_fields = {"totalPrice=10"}}, Console::captured);
  // Unlike the failures of the service call, this one adds no line to the console.
  EXPECT_EQ(outcome.console, "PAY HERE, BABY!\n");
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, "Ошибка при сохранении данных в базу данных\n");
  EXPECT_EQ(outcome.set_cookie_count, 0);
  EXPECT_EQ(service.requests().size(), 1u);  // the service had already accepted it
}

TEST_F(PayHandler, TwoCallsStartTwoPayments) {
  FakePaymentService service(answers(page_reply()));
  auto first = call_handler(payHandler, {.cookie_fields = {"totalPrice=10"}}, Console::captured);
  auto second = call_handler(payHandler, {.cookie_fields = {"totalPrice=10"}}, Console::captured);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  // The page address is the same in both replies, so different bodies mean that each call made a
  // new identifier, even for an equal amount.
  EXPECT_NE(first.body, second.body);
  EXPECT_NE(*first.set_cookie, *second.set_cookie);
  EXPECT_EQ(pay_urls().size(), 2u);
}

}  // namespace
}  // namespace vemra::payments
