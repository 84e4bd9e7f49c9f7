// What the handlers store and read back, the same on both engines behind `db`: each test runs on
// SQLite and on a real PostgreSQL server that the program starts for itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/registration.hpp"
#include "accounts/users_listing.hpp"
#include "orders/add_to_cart.hpp"
#include "payments/check_pay_handler.hpp"
#include "payments/fake_payment_service.hpp"
#include "payments/pay_handler.hpp"
#include "support/engine_database.hpp"
#include "support/handler_call.hpp"
#include "support/output_capture.hpp"

namespace vemra::testing {
void PrintTo(const StoredValue& v, std::ostream* os) { *os << "{" << static_cast<int>(v.type) << ", \"" << v.text << "\"}"; }
}  // namespace vemra::testing

namespace vemra {
namespace {

using testing::call_handler;
using testing::Console;
using testing::Engine;
using testing::HandlerOutcome;
using testing::StoredRow;
using testing::StoredValue;
using Type = StoredValue::Type;

StoredValue text(std::string t) { return {Type::text, std::move(t)}; }
StoredValue real(std::string t) { return {Type::real, std::move(t)}; }
StoredValue integer(std::string t) { return {Type::integer, std::move(t)}; }

std::string credentials(const std::string& email, const std::string& password) {
  return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}
std::string reply_line(const std::string& email, const std::string& message) {
  return R"({"email":")" + email + R"(","message":")" + message + "\"}\n";
}
std::string order_cookies(const std::string& cart, const std::string& uuid, const std::string& total = "1") {
  return "cart=" + cart + "; uuid=" + uuid + "; total_price=" + total;
}

const std::string write_failed = "Ошибка записи в базу данных\n";
const std::string order_row_failed = "Ошибка при сохранении данных в базу данных 1\n";
const std::string order_line_failed = "Ошибка при сохранении данных в базу данных 2\n";

class Engines : public ::testing::TestWithParam<Engine> {
 protected:
  HandlerOutcome register_user(const std::string& body) {
    return call_handler(accounts::registerHandler, {.method = "POST", .body = body});
  }
  HandlerOutcome login(const std::string& body) { return call_handler(accounts::loginHandler, {.method = "POST", .body = body}); }
  HandlerOutcome order(const std::string& cookies) {
    return call_handler(orders::add_to_cart, {.method = "POST", .cookie_fields = {cookies}}, Console::captured);
  }
  std::vector<StoredRow> users() const { return database.rows("SELECT id, email FROM users ORDER BY id"); }
  std::vector<StoredRow> orders() const { return database.rows("SELECT * FROM order_list ORDER BY order_id"); }
  std::vector<StoredRow> lines() const { return database.rows("SELECT * FROM order_lines ORDER BY line_id"); }
  bool on_postgres() const { return GetParam() == Engine::postgres; }

  testing::EngineDatabase database{GetParam()};
};

TEST_P(Engines, AccountsAreNumberedFromOneAndEmailsCompareByteForByte) {
  EXPECT_EQ(register_user(credentials("a@shop.ru", "pw")).status, 201);
  EXPECT_EQ(register_user(credentials("A@shop.ru", "upper")).status, 201);
  {
    testing::OutputCapture console(STDOUT_FILENO);
    const HandlerOutcome taken = register_user(credentials("a@shop.ru", "other"));
    EXPECT_EQ(taken.status, 500);
    EXPECT_EQ(taken.body, write_failed);
    const std::string printed = console.finish();
    EXPECT_NE(printed.find(on_postgres() ? "duplicate key value violates unique constraint \"users_email_key\""
                                         : "UNIQUE constraint failed: users.email"),
              std::string::npos)
        << printed;
  }
  // A refused registration uses up no number.
  EXPECT_EQ(register_user(credentials("b@shop.ru", "pw")).status, 201);
  EXPECT_EQ(users(), (std::vector<StoredRow>{{integer("1"), text("a@shop.ru")},
                                             {integer("2"), text("A@shop.ru")},
                                             {integer("3"), text("b@shop.ru")}}));
  EXPECT_EQ(database.rows("SELECT password FROM users WHERE id = 1")[0][0].text.rfind("$argon2id$", 0), 0u);

  EXPECT_EQ(login(credentials("a@shop.ru", "pw")).body, reply_line("a@shop.ru", "Вход успешен"));
  EXPECT_EQ(login(credentials("A@shop.ru", "upper")).body, reply_line("A@shop.ru", "Вход успешен"));
  EXPECT_EQ(login(credentials("a@shop.ru", "upper")).status, 401);
  EXPECT_EQ(login(credentials("nobody@shop.ru", "pw")).status, 401);
}

TEST_P(Engines, TheListingGivesEveryAccountInIdOrder) {
  EXPECT_EQ(call_handler(accounts::getUsersHandler, {}).body, "null\n");
  ASSERT_EQ(register_user(credentials("z@shop.ru", "pw")).status, 201);
  database.exec("INSERT INTO users (email, password) VALUES ('old@shop.ru', 'hunter2')");
  ASSERT_EQ(register_user(credentials("a\\u003cb@shop.ru", "pw")).status, 201);
  // An update moves a row on PostgreSQL's heap; the order stays the ids'.
  database.exec("UPDATE users SET password = 'changed' WHERE id = 1");

  const HandlerOutcome listed = call_handler(accounts::getUsersHandler, {});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"([{"id":1,"email":"z@shop.ru","password":""},)"
            R"({"id":2,"email":"old@shop.ru","password":""},)"
            R"({"id":3,"email":"a\u003cb@shop.ru","password":""}])"
            "\n");
}

TEST_P(Engines, ConcurrentRegistrationsOfOneEmailLetExactlyOneIn) {
  constexpr int clients = 16;
  std::atomic<int> created{0}, refused{0};
  {
    testing::OutputCapture console(STDOUT_FILENO);
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        const HandlerOutcome outcome = register_user(credentials("race@shop.ru", "pw" + std::to_string(i)));
        if (outcome.status == 201) ++created;
        if (outcome.status == 500 && outcome.body == write_failed) ++refused;
      });
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, clients - 1);
  EXPECT_EQ(users(), (std::vector<StoredRow>{{integer("1"), text("race@shop.ru")}}));
}

TEST_P(Engines, AnOrderIsStoredLineByLineWithItsTotalAsTheCookieGaveIt) {
  const std::string cart =
      "{'cart_items':[{'id':7,'title':'Tea','price':2.5,'quantity':3},{'id':8,'title':'Cake','price':0.1,'quantity':1}]}";
  ASSERT_EQ(order(order_cookies(cart, "first", "7.6")).body, "OK");
  EXPECT_EQ(lines(), (std::vector<StoredRow>{
                         {integer("1"), text("first"), integer("7"), text("Tea"), real("2.5"), integer("3")},
                         {integer("2"), text("first"), integer("8"), text("Cake"), real("0.1"), integer("1")},
                     }));

  // The total is stored as the column's REAL affinity makes it: a number when it reads as one,
  // otherwise the very text sent.
  const struct {
    const char* sent;
    StoredValue stored;
  } totals[] = {
      {"19.99", real("19.99")}, {"3", real("3.0")},   {"-0.5", real("-0.5")},   {"1e3", real("1000.0")},
      {"abc", text("abc")},     {"", text("")},       {"1 000", text("1 000")}, {"0x10", text("0x10")},
  };
  int n = 0;
  for (const auto& total : totals) {
    SCOPED_TRACE(total.sent);
    const std::string uuid = "total-" + std::to_string(n++);
    ASSERT_EQ(order(order_cookies("{'cart_items':[]}", uuid, total.sent)).body, "OK");
    const auto stored = database.rows("SELECT total_price, datetime FROM order_list WHERE order_id = '" + uuid + "'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], total.stored);
    EXPECT_TRUE(std::regex_match(stored[0][1].text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stored[0][1].text;
  }
}

TEST_P(Engines, ARepeatedUuidOrAFailingLineLeavesNothingBehind) {
  const std::string two_lines = "{'cart_items':[{'id':1,'title':'A'},{'id':2,'title':'Poison'}]}";
  ASSERT_EQ(order(order_cookies("{'cart_items':[{'id':1}]}", "dup", "3")).body, "OK");
  const auto first_orders = orders();
  const auto first_lines = lines();

  const HandlerOutcome repeated = order(order_cookies(two_lines, "dup", "9"));
  EXPECT_EQ(repeated.status, 500);
  EXPECT_EQ(repeated.body, order_row_failed);
  EXPECT_NE(repeated.console.find(on_postgres() ? "duplicate key value violates unique constraint \"order_list_pkey\""
                                                : "UNIQUE constraint failed: order_list.order_id"),
            std::string::npos)
      << repeated.console;
  EXPECT_EQ(orders(), first_orders);
  EXPECT_EQ(lines(), first_lines);

  database.refuse_inserts("order_lines", "NEW.item_title = 'Poison'", "poisoned line");
  const HandlerOutcome poisoned = order(order_cookies(two_lines, "poisoned"));
  EXPECT_EQ(poisoned.status, 500);
  EXPECT_EQ(poisoned.body, order_line_failed);
  EXPECT_NE(poisoned.console.find("poisoned line"), std::string::npos) << poisoned.console;
  EXPECT_EQ(orders(), first_orders);
  EXPECT_EQ(lines(), first_lines);

  // Once the cause is gone the same order goes through, its lines numbered on from the last kept.
  database.allow_inserts("order_lines");
  EXPECT_EQ(order(order_cookies(two_lines, "poisoned")).body, "OK");
  EXPECT_EQ(orders().size(), 2u);
  const auto now = lines();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2][1], text("poisoned"));
}

TEST_P(Engines, ConcurrentOrdersAreAllStoredWhole) {
  constexpr int clients = 16;
  constexpr int orders_per_client = 10;
  const std::string cart = "{'cart_items':[{'id':1},{'id':2},{'id':3}]}";
  std::atomic<int> acknowledged{0};
  {
    testing::OutputCapture console(STDOUT_FILENO);
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for (int i = 0; i < orders_per_client; ++i) {
          const auto got = call_handler(orders::add_to_cart,
                                        {.cookie_fields = {order_cookies(cart, std::to_string(c) + "-" + std::to_string(i))}});
          acknowledged += got.body == "OK";
        }
      });
  }
  EXPECT_EQ(acknowledged, clients * orders_per_client);
  const auto per_order = database.rows(
      "SELECT o.order_id, count(l.line_id), min(l.item_id), max(l.item_id) FROM order_list o "
      "LEFT JOIN order_lines l ON l.order_id = o.order_id GROUP BY o.order_id");
  ASSERT_EQ(per_order.size(), std::size_t{clients * orders_per_client});
  for (const StoredRow& row : per_order) {
    EXPECT_EQ(row[1], integer("3")) << row[0].text;
    EXPECT_EQ(row[2], integer("1")) << row[0].text;
    EXPECT_EQ(row[3], integer("3")) << row[0].text;
  }
  EXPECT_EQ(database.rows("SELECT min(line_id), max(line_id) FROM order_lines"),
            (std::vector<StoredRow>{{integer("1"), integer(std::to_string(3 * clients * orders_per_client))}}));
}

TEST_P(Engines, AStartedPaymentIsRecordedAndCheckedByItsExactIdentifier) {
  const std::string page = "http://127.0.0.1:5000/pay/page";
  testing::FakePaymentService service([&](const testing::RecordedRequest& request, int) {
    if (request.target == "/pay") return testing::http_reply(200, R"({"message":"registered","redir_url":")" + page + "\"}");
    return testing::http_reply(200, R"({"mes":"OK"})");
  });
  const HandlerOutcome started =
      call_handler(payments::payHandler, {.method = "POST", .cookie_fields = {"totalPrice=1500"}}, Console::captured);
  ASSERT_EQ(started.status, 200) << started.body;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(started.body, match, std::regex("UUID: ([-0-9a-f]+)\nURL: (.*)"))) << started.body;
  const std::string id = match[1];
  EXPECT_EQ(database.rows("SELECT uuid, url FROM pay_urls"), (std::vector<StoredRow>{{text(id), text(page)}}));

  auto check = [&](const std::string& uuid) {
    return call_handler(payments::checkPayHandler, {.method = "POST", .cookie_fields = {"uuid=" + uuid}}, Console::captured);
  };
  const HandlerOutcome paid = check(id);
  EXPECT_EQ(paid.status, 200);
  EXPECT_EQ(paid.body, "OK");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check(upper).status, 404);
  EXPECT_EQ(check("never-issued").body, "UUID не найден\n");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, Engines, ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const ::testing::TestParamInfo<Engine>& info) { return testing::engine_name(info.param); });

}  // namespace
}  // namespace vemra
