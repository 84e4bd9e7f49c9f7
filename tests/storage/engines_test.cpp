// What the handlers store and read back, the same on both engines behind `db`: each test runs on
// SQLite and on a real PostgreSQL server that the program starts for itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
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
#include "frame/base/wait.hpp"
#include "storage/database.hpp"
#include "storage/postgres/pg_schema.hpp"

namespace vemra::testing {
// It has to stand in the namespace of StoredValue, because gtest finds printers by
// argument-dependent lookup. The type is printed as its number, so that a mismatch between the
// text "3" and the integer 3 can be seen in a failure.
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

// These three build expected values. Numbers are given as text and compared as text along with the
// type, so real("3.0") equals neither real("3") nor integer("3").
StoredValue text(std::string t) { return {Type::text, std::move(t)}; }
StoredValue real(std::string t) { return {Type::real, std::move(t)}; }
StoredValue integer(std::string t) { return {Type::integer, std::move(t)}; }

std::string credentials(const std::string& email, const std::string& password) {
  return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}
// The expected reply, newline included. The e-mail is pasted in as JSON source too, so an escape
// has to be written the way the server writes it out.
std::string reply_line(const std::string& email, const std::string& message) {
  return R"({"email":")" + email + R"(","message":")" + message + "\"}\n";
}
// The order handler takes its whole input from cookies. The cart is written with single quotes,
// and the total is passed as raw text because what becomes of odd totals is itself under test.
std::string order_cookies(const std::string& cart, const std::string& uuid, const std::string& total = "1") {
  return "cart=" + cart + "; uuid=" + uuid + "; total_price=" + total;
}

// The replies tell which step failed: the first belongs to registration, the second to the order's
// own row, the third to one of its lines.
const std::string write_failed = "Ошибка записи в базу данных\n";
const std::string order_row_failed = "Ошибка при сохранении данных в базу данных 1\n";
const std::string order_line_failed = "Ошибка при сохранении данных в базу данных 2\n";

// A test of this suite runs once per engine, on a database of its own. Requests go in through the
// real handlers, while the rows are read with the fixture's own queries, so a fault in the
// handlers' reading cannot hide one in their writing.
class Engines : public ::testing::TestWithParam<Engine> {
 protected:
  HandlerOutcome register_user(const std::string& body) {
    return call_handler(accounts::registerHandler, {.method = "POST", .body = body});
  }
  HandlerOutcome login(const std::string& body) { return call_handler(accounts::loginHandler, {.method = "POST", .body = body}); }
  // The console is captured because a failing order prints the engine's message there, and tests
  // look for it in the outcome.
  HandlerOutcome order(const std::string& cookies) {
    return call_handler(orders::add_to_cart, {.method = "POST", .cookie_fields = {cookies}}, Console::captured);
  }
  // The password is left out, since its hash is different on every run. The explicit order matters
  // in all three queries: without it the engines may return rows in any order they like.
  std::vector<StoredRow> users() const { return database.rows("SELECT id, email FROM users ORDER BY id"); }
  std::vector<StoredRow> orders() const { return database.rows("SELECT * FROM order_list ORDER BY order_id"); }
  std::vector<StoredRow> lines() const { return database.rows("SELECT * FROM order_lines ORDER BY line_id"); }
  bool on_postgres() const { return GetParam() == Engine::postgres; }

  // gtest makes a new fixture for each test, so this is set up before the test body runs and gone
  // after it. That is why ids can be expected to start at 1.
  testing::EngineDatabase database{GetParam()};
};

TEST_P(Engines, AccountsAreNumberedFromOneAndEmailsCompareByteForByte) {
  EXPECT_EQ(register_user(credentials("a@shop.ru", "pw")).status, 201);
  // The address differs only in the case of one letter and must count as another account on both
  // engines.
  EXPECT_EQ(register_user(credentials("A@shop.ru", "upper")).status, 201);
  {
    // register_user does not capture the console, so the capture is made here, around the one
    // request whose message is wanted.
    testing::OutputCapture console(STDOUT_FILENO);
    const HandlerOutcome taken = register_user(credentials("a@shop.ru", "other"));
    EXPECT_EQ(taken.status, 500);
    EXPECT_EQ(taken.body, write_failed);
    const std::string printed = console.finish();
    // The reply is the same on both engines; only the logged message is the engine's own.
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
  // rfind with position 0 can match only at the very start, so a result of 0 means that the stored
  // value begins with this prefix and is a hash, not the password.
  EXPECT_EQ(database.rows("SELECT password FROM users WHERE id = 1")[0][0].text.rfind("$argon2id$", 0), 0u);

  EXPECT_EQ(login(credentials("a@shop.ru", "pw")).body, reply_line("a@shop.ru", "Вход успешен"));
  EXPECT_EQ(login(credentials("A@shop.ru", "upper")).body, reply_line("A@shop.ru", "Вход успешен"));
  // This is the password of the upper-case account. It must not open the lower-case one.
  EXPECT_EQ(login(credentials("a@shop.ru", "upper")).status, 401);
  EXPECT_EQ(login(credentials("nobody@shop.ru", "pw")).status, 401);
}

TEST_P(Engines, TheListingGivesEveryAccountInIdOrder) {
  // With no accounts the listing is the JSON null, not an empty array.
  EXPECT_EQ(call_handler(accounts::getUsersHandler, {}).body, "null\n");
  ASSERT_EQ(register_user(credentials("z@shop.ru", "pw")).status, 201);
  // Written past the handler, so the password is stored as plain text. The listing below must
  // still show it as empty.
  database.exec("INSERT INTO users (email, password) VALUES ('old@shop.ru', 'hunter2')");
  // The parser turns the escape into "<", which is what gets stored. The listing escapes it again
  // on the way out, so the reply has the same six characters as the request.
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

// All the clients use one e-mail and differ in their passwords. A check made apart from the insert
// would let two of them through, so the uniqueness has to hold inside the database itself.
TEST_P(Engines, ConcurrentRegistrationsOfOneEmailLetExactlyOneIn) {
  constexpr int clients = 16;
  std::atomic<int> created{0}, refused{0};
  {
    // Declared before the threads and so destroyed after them: the threads are joined first, and
    // none can print once the capture has ended.
    testing::OutputCapture console(STDOUT_FILENO);
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        const HandlerOutcome outcome = register_user(credentials("race@shop.ru", "pw" + std::to_string(i)));
        if (outcome.status == 201) ++created;
        // Only the expected refusal is counted. Any other outcome leaves the two sums short of 16
        // and fails the test.
        if (outcome.status == 500 && outcome.body == write_failed) ++refused;
      });
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, clients - 1);
  // The id is 1 whichever client wins, so losers that got in ahead of it drew no number.
  EXPECT_EQ(users(), (std::vector<StoredRow>{{integer("1"), text("race@shop.ru")}}));
}

TEST_P(Engines, AnOrderIsStoredLineByLineWithItsTotalAsTheCookieGaveIt) {
  // The prices 2.5 and 0.1 are stored as the doubles they parse to and come back in their shortest
  // form.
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
    // "3" becomes 3.0 and "1e3" becomes 1000.0. "1 000" has a space inside, "0x10" is hexadecimal
    // and "" has no digits, so those three stay text.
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
    // An empty cart is still an order: it gets its row in order_list and no lines.
    ASSERT_EQ(order(order_cookies("{'cart_items':[]}", uuid, total.sent)).body, "OK");
    const auto stored = database.rows("SELECT total_price, datetime FROM order_list WHERE order_id = '" + uuid + "'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], total.stored);
    // Only the form of the time is checked, as its value comes from the clock.
    EXPECT_TRUE(std::regex_match(stored[0][1].text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stored[0][1].text;
  }
}

// An order's row and its lines are stored as one unit. The two halves of the test make it fail at
// different places, at the order's own row and then at its second line, and both times the tables
// must look as they did before.
TEST_P(Engines, ARepeatedUuidOrAFailingLineLeavesNothingBehind) {
  const std::string two_lines = "{'cart_items':[{'id':1,'title':'A'},{'id':2,'title':'Poison'}]}";
  ASSERT_EQ(order(order_cookies("{'cart_items':[{'id':1}]}", "dup", "3")).body, "OK");
  // The state after the one good order. Both failures below are compared with it in full, not just
  // by the number of rows.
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

  // The rule lets the line "A" pass and stops at "Poison". By then the order's row and its first
  // line have been accepted, so this shows that they are taken back.
  database.refuse_inserts("order_lines", "NEW.item_title = 'Poison'", "poisoned line");
  const HandlerOutcome poisoned = order(order_cookies(two_lines, "poisoned"));
  EXPECT_EQ(poisoned.status, 500);
  EXPECT_EQ(poisoned.body, order_line_failed);
  EXPECT_NE(poisoned.console.find("poisoned line"), std::string::npos) << poisoned.console;
  EXPECT_EQ(orders(), first_orders);
  EXPECT_EQ(lines(), first_lines);

  // Once the cause is gone the same order goes through, its lines numbered on from the last kept.
  database.allow_inserts("order_lines");
  // The same uuid is accepted now, which it would not be if the failed attempt had left its row
  // behind.
  EXPECT_EQ(order(order_cookies(two_lines, "poisoned")).body, "OK");
  EXPECT_EQ(orders().size(), 2u);
  const auto now = lines();
  // One line from the first order and two from this one.
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2][1], text("poisoned"));
}

// Sixteen clients send ten orders of three lines each at the same moment. That makes 160 orders
// and 480 lines, and none may be lost, split or mixed with another.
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
          // The uuid joins client and turn, such as "3-7", so no two orders share one and a
          // refusal would be a real failure.
          const auto got = call_handler(orders::add_to_cart,
                                        {.cookie_fields = {order_cookies(cart, std::to_string(c) + "-" + std::to_string(i))}});
          acknowledged += got.body == "OK";
        }
      });
  }
  EXPECT_EQ(acknowledged, clients * orders_per_client);
  // The left join keeps an order that has no lines and gives it a count of 0. A plain join would
  // drop it and hide the loss.
  const auto per_order = database.rows(
      "SELECT o.order_id, count(l.line_id), min(l.item_id), max(l.item_id) FROM order_list o "
      "LEFT JOIN order_lines l ON l.order_id = o.order_id GROUP BY o.order_id");
  ASSERT_EQ(per_order.size(), std::size_t{clients * orders_per_client});
  for (const StoredRow& row : per_order) {
    // Three lines with item ids from 1 to 3 are what one whole cart leaves behind.
    EXPECT_EQ(row[1], integer("3")) << row[0].text;
    EXPECT_EQ(row[2], integer("1")) << row[0].text;
    EXPECT_EQ(row[3], integer("3")) << row[0].text;
  }
  // The lines number 480, and their ids run from 1 to 480. As the ids are unique, there is no gap
  // between them.
  EXPECT_EQ(database.rows("SELECT min(line_id), max(line_id) FROM order_lines"),
            (std::vector<StoredRow>{{integer("1"), integer(std::to_string(3 * clients * orders_per_client))}}));
}

TEST_P(Engines, AStartedPaymentIsRecordedAndCheckedByItsExactIdentifier) {
  const std::string page = "http://127.0.0.1:5000/pay/page";
  testing::FakePaymentService service([&](const testing::RecordedRequest& request, int) {
    // "/pay" is the call that starts a payment. Any other target is answered as a check that found
    // it paid.
    if (request.target == "/pay") return testing::http_reply(200, R"({"message":"registered","redir_url":")" + page + "\"}");
    return testing::http_reply(200, R"({"mes":"OK"})");
  });
  const HandlerOutcome started =
      call_handler(payments::payHandler, {.method = "POST", .cookie_fields = {"totalPrice=1500"}}, Console::captured);
  ASSERT_EQ(started.status, 200) << started.body;
  std::smatch match;
  // The identifier is made anew on each run, so it is taken out of the reply and then compared
  // with the stored row.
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
  // The look-up compares bytes, so the same identifier in capitals is not found on either engine.
  EXPECT_EQ(check(upper).status, 404);
  EXPECT_EQ(check("never-issued").body, "UUID не найден\n");
}

// The engines side by side: the same requests to each, on a fresh database, then the replies and
// what is stored compared byte for byte.

// A request to one of the handlers that store or look up a key.
struct Sent {
  // The kind of request decides what the input means, and send chooses the handler and the place
  // of the input by it.
  enum Handler { registration, login, order, check_pay } handler;
  std::string input;  // the body of a registration or login; the cookies of an order or a check
};

// What a client can see of an outcome. The console text is left out because the engines word their
// messages differently.
struct Replied {
  int status;
  std::string body;
  bool operator==(const Replied&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Replied& r) { return os << r.status << " " << r.body; }

// Passes one request to its handler and keeps the status and the body. Requests run one after
// another, so the same list gives both engines the same history.
Replied send(const Sent& sent) {
  HandlerOutcome outcome;
  testing::OutputCapture console(STDOUT_FILENO);  // the failures' log lines differ between engines
  switch (sent.handler) {
    case Sent::registration:
      outcome = call_handler(accounts::registerHandler, {.method = "POST", .body = sent.input});
      break;
    case Sent::login:
      outcome = call_handler(accounts::loginHandler, {.method = "POST", .body = sent.input});
      break;
    case Sent::order:
      outcome = call_handler(orders::add_to_cart, {.method = "POST", .cookie_fields = {sent.input}}, Console::captured);
      break;
    case Sent::check_pay:
      outcome = call_handler(payments::checkPayHandler, {.method = "POST", .cookie_fields = {sent.input}},
                             Console::captured);
      break;
  }
  return {outcome.status, outcome.body};
}

// A stored value as the handlers' `db` reads it back: a number as its double's bits and the text
// the engine gives for it, anything else as its text.
std::string read_back(const storage::Row& row, int column) {
  std::string value;
  if (auto number = row.real(column)) {
    char bits[24];
    std::snprintf(bits, sizeof bits, "%016llx ", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*number)));
    value = std::string("real ") + bits;
  } else {
    value = "text ";
  }
  auto text = row.text(column);
  // An error is made part of the value instead of ending the test, so it shows up as a difference
  // between the engines with its message.
  return value + (text ? *text : "(no text: " + text.error().message + ")");
}

// Two views of the same tables. The rows show what was stored and with which type; the other view
// shows what the program itself would get back, exactly to the bit.
struct Stored {
  std::vector<StoredRow> rows;           // read outside `db`, as SQLite's storage classes
  std::vector<std::string> read_back;    // read through `db`, exactly
  bool operator==(const Stored&) const = default;
};

Stored stored(const testing::EngineDatabase& database) {
  // datetime is left out: it is the clock's.
  const char* queries[] = {
      "SELECT id, email, password = '' FROM users ORDER BY id",
      "SELECT order_id, total_price FROM order_list ORDER BY order_id",
      "SELECT line_id, order_id, item_id, item_title, item_price, item_quantity FROM order_lines ORDER BY line_id",
  };
  // The number of columns of each query above, by position. A change to a query's select list has
  // to be made here too, or columns are skipped or read past the end.
  const int columns[] = {3, 2, 6};
  Stored found;
  for (std::size_t q = 0; q < std::size(queries); ++q) {
    auto rows = database.rows(queries[q]);
    found.rows.insert(found.rows.end(), rows.begin(), rows.end());
    // A step of the cursor has three outcomes: an error, which ends the query with that error;
    // false, which means that there are no more rows; and true, when a row is ready to be read.
    auto read = wait_for(storage::db->query(queries[q], {}, [&](storage::Cursor& cursor) -> storage::DbResult<void> {
      for (;;) {
        auto stepped = cursor.next();
        if (!stepped) return fail(stepped.error());
        if (!*stepped) return {};
        // All values go into one flat list, row after row, with no mark between rows. A value is
        // found again by its distance from a neighbour, as total_of does further down.
        for (int c = 0; c < columns[q]; ++c) found.read_back.push_back(read_back(cursor.row(), c));
      }
    }));
    EXPECT_TRUE(read) << queries[q];
  }
  return found;
}

struct EngineRun {
  std::vector<Replied> replies;
  Stored stored;
};

// Replays the list on a new database of the given engine. What is stored has to be read before the
// function returns, since the database object ends with it.
EngineRun run_on(Engine engine, const std::vector<Sent>& requests) {
  testing::EngineDatabase database(engine);
  EngineRun run;
  for (const Sent& sent : requests) run.replies.push_back(send(sent));
  // The passwords are reduced to whether they are empty, because salted hashes would differ
  // between two runs of the same registration.
  run.stored = stored(database);
  return run;
}

// `length` letters and digits that do not compress: PostgreSQL compresses a long index entry
// before it holds it to the 2,704 bytes of a btree page's third, so a repeated letter would fit.
std::string incompressible(std::size_t length, std::uint32_t seed) {
  // The text depends on the seed alone, so both engines get the same key. The letter is chosen
  // from the upper bits of the state, since the low bits of such a generator repeat after a few
  // steps. The size less one leaves out the string's closing NUL.
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  for (std::uint32_t state = seed; text.size() < length;) {
    state = state * 1664525u + 1013904223u;
    text += alphabet[(state >> 16) % (sizeof alphabet - 1)];
  }
  return text;
}

// The long keys: past what a btree entry of PostgreSQL holds, and far past it.
const std::string long_email = incompressible(3000, 1) + "@shop.ru";
// The seeds differ because the same seed would make the shorter text the beginning of the longer
// one.
const std::string very_long_email = incompressible(100000, 2) + "@shop.ru";
const std::string long_uuid = incompressible(3000, 3);
const std::string very_long_uuid = incompressible(100000, 4);

// Runs one long list of requests on both engines and compares replies, rows and values. The list
// mixes keys too long for a plain index entry with numbers at the edges of what a double holds,
// where a conversion of PostgreSQL's own would come out differently.
TEST(EnginesSideBySide, TheSameRequestsGetTheSameRepliesAndStoreTheSameRows) {
  const std::string one_line = "{'cart_items':[{'id':1,'title':'Tea','price':2.5,'quantity':1}]}";
  auto line_priced = [](const std::string& price) {
    return "{'cart_items':[{'id':9,'title':'P','price':" + price + ",'quantity':1}]}";
  };
  // Replies are looked up by their place in this list at the end of the test: number 3 is the
  // repeated e-mail and number 13 the repeated order. New requests belong at the end, or those
  // numbers have to move.
  std::vector<Sent> requests = {
      {Sent::registration, credentials("a@shop.ru", "pw")},
      {Sent::registration, credentials(long_email, "pw")},
      {Sent::registration, credentials(very_long_email, "pw")},
      {Sent::registration, credentials(long_email, "again")},  // taken: refused, and uses up no id
      {Sent::registration, credentials(long_email + "x", "pw")},
      {Sent::registration, credentials(long_email.substr(1), "pw")},
      {Sent::registration, credentials("b@shop.ru", "pw")},
      {Sent::login, credentials(long_email, "pw")},
      {Sent::login, credentials(long_email, "again")},
      {Sent::login, credentials(very_long_email, "pw")},
      {Sent::login, credentials(long_email + "xx", "pw")},
      {Sent::order, order_cookies(one_line, long_uuid)},
      {Sent::order, order_cookies(one_line, very_long_uuid)},
      {Sent::order, order_cookies(one_line, long_uuid)},  // taken: nothing of it is kept
      {Sent::order, order_cookies(one_line, long_uuid + "v")},
      {Sent::order, order_cookies(one_line, "short")},
      {Sent::check_pay, "uuid=" + long_uuid},
      {Sent::check_pay, "uuid=" + very_long_uuid},
  };
  // Totals as SQLite's REAL affinity converts them: past the double range, rounded its own way,
  // below the smallest double, zeros of either sign.
  const char* totals[] = {"1e400", "-1e400", "9007199254740993.00000000001", "9007199254740993",
                          "2.4703282292062328e-324", "2.4703282292062329e-324", "4.9406564584124654e-324",
                          "1e-400", "-0", "-0.0", "0.1", "123456789012345678901234567890",
                          "1.7976931348623157e308", "1.7976931348623159e308", "5.", ".5", "+3", "abc", "", "1 000"};
  // The counter runs on through both loops: the twenty totals are total-0 to total-19 and the
  // prices begin at price-20. The checks at the end name totals by these numbers, so the order of
  // the array matters.
  int n = 0;
  for (const char* total : totals)
    requests.push_back({Sent::order, order_cookies("{'cart_items':[]}", "total-" + std::to_string(n++), total)});
  // Line prices as the cart's JSON gives them, stored as doubles.
  const char* prices[] = {"-0", "-0.0", "0", "1e400", "-1e400", "9007199254740993.00000000001",
                          "2.4703282292062328e-324", "4.9406564584124654e-324", "1e-400", "0.30000000000000004"};
  // Here the number passes through the JSON parser before it is stored, which is a different way
  // in from the totals, sent as cookie text.
  for (const char* price : prices)
    requests.push_back({Sent::order, order_cookies(line_priced(price), "price-" + std::to_string(n++))});

  // The runs follow one another and do not overlap, since the handlers and the reading both go
  // through the one `db`.
  const EngineRun sqlite = run_on(Engine::sqlite, requests);
  const EngineRun postgres = run_on(Engine::postgres, requests);
  // The lengths are checked first and end the test if they differ, because the loop reads both
  // lists by the same index.
  ASSERT_EQ(sqlite.replies.size(), postgres.replies.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(sqlite.replies[i], postgres.replies[i]) << "request " << i << ": " << requests[i].input.substr(0, 120);
  EXPECT_EQ(sqlite.stored.rows, postgres.stored.rows);
  ASSERT_EQ(sqlite.stored.read_back.size(), postgres.stored.read_back.size());
  for (std::size_t i = 0; i < sqlite.stored.read_back.size(); ++i)
    EXPECT_EQ(sqlite.stored.read_back[i], postgres.stored.read_back[i]) << "value " << i;

  // The cases that tell a wrong conversion, as SQLite itself reads them back.
  auto total_of = [&](const std::string& order_id) {
    // In the flat list an order's total comes right after its id. The order_list values come
    // before those of order_lines, so the first match is the order's own row.
    for (std::size_t i = 0; i + 1 < sqlite.stored.read_back.size(); ++i)
      if (sqlite.stored.read_back[i] == "text " + order_id) return sqlite.stored.read_back[i + 1];
    return std::string("(none)");
  };
  // 1e400 is beyond the largest double and becomes infinity, whose bits are these.
  EXPECT_EQ(total_of("total-0"), "real 7ff0000000000000 Inf");
  EXPECT_EQ(total_of("total-2"), "real 4340000000000000 9.00719925474099e+15");  // 2^53, not the next double up
  // The value sent lies just above half of the smallest double, 4.94e-324, so rounding to the
  // nearest would give that double. SQLite's conversion gives zero, and PostgreSQL has to agree.
  EXPECT_EQ(total_of("total-4"), "real 0000000000000000 0.0");
  EXPECT_EQ(total_of("total-8"), "real 0000000000000000 0.0");  // "-0": no negative zero
  EXPECT_EQ(total_of("total-17"), "text abc");
  // These two make sure that the repeated keys were really refused. Agreement alone would also
  // hold if both engines had accepted them.
  EXPECT_EQ(sqlite.replies[3].status, 500);
  EXPECT_EQ(sqlite.replies[13].body, order_row_failed);
}

// What PostgreSQL cannot store: a text with a NUL byte (an e-mail's "\u0000" in the JSON body;
// cookies hold no such byte). SQLite keeps it; PostgreSQL answers with the step's failure, and the
// refusal uses up no id there: the next account is numbered on.
TEST(EnginesSideBySide, WhatPostgresqlCannotStoreIsTheStepsFailureAndUsesUpNoId) {
  const std::string nul_email = "nul\\u0000@shop.ru";  // as JSON writes it
  const struct {
    Sent sent;
    // The engines are expected to differ here, so each case has its own reply for each. The login
    // fails on PostgreSQL with a 500 and not a 401: the look-up itself could not be made, which
    // says nothing about the password.
    Replied on_sqlite, on_postgres;
  } cases[] = {
      {{Sent::registration, credentials(nul_email, "pw")},
       {201, reply_line(nul_email, "Пользователь успешно зарегистрирован")},
       {500, write_failed}},
      {{Sent::login, credentials(nul_email, "pw")},
       {200, reply_line(nul_email, "Вход успешен")},
       {500, "Ошибка при проверке учетных данных\n"}},
  };
  std::vector<Sent> requests;
  for (const auto& c : cases) requests.push_back(c.sent);
  // This one is not in the table of cases. Its effect is seen in the rows: account 2 on SQLite,
  // where the first was kept, and account 1 on PostgreSQL, where it was refused.
  requests.push_back({Sent::registration, credentials("next@shop.ru", "pw")});

  const EngineRun sqlite = run_on(Engine::sqlite, requests);
  const EngineRun postgres = run_on(Engine::postgres, requests);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(requests[i].input);
    EXPECT_EQ(sqlite.replies[i], cases[i].on_sqlite);
    EXPECT_EQ(postgres.replies[i], cases[i].on_postgres);
  }
  // The length is given because a literal would otherwise end at its NUL: 3 letters, the NUL and 8
  // more characters make 12. The last column is 0 as the stored password is not empty.
  EXPECT_EQ(sqlite.stored.rows, (std::vector<StoredRow>{{integer("1"), text(std::string("nul\0@shop.ru", 12)), integer("0")},
                                                        {integer("2"), text("next@shop.ru"), integer("0")}}));
  EXPECT_EQ(postgres.stored.rows, (std::vector<StoredRow>{{integer("1"), text("next@shop.ru"), integer("0")}}));
}

// A unit whose later statement holds such a text is refused before it begins on PostgreSQL, as
// that statement: the lines before it draw no line ids, and the next order's lines are numbered on
// from the last kept.
TEST(EnginesSideBySide, AUnitPostgresqlCannotStoreDrawsNoLineIds) {
  const std::string order_id = "o";
  // Given with its length of 3, so that the NUL in the middle and the "b" after it are part of the
  // text.
  const std::string poisoned("a\0b", 3);
  const std::string insert_line =
      "INSERT INTO order_lines (order_id, item_id, item_title, item_price, item_quantity) VALUES (?, ?, ?, ?, ?)";
  // The title and the order id are passed as they stand at the time of the call. The string made
  // from "Cake" lives until the end of the full expression, so the write and the wait for it
  // should stay in the same expression as the call to unit.
  auto unit = [&](const std::string& second_title) {
    storage::WriteUnit lines;
    lines.push_back({insert_line, storage::params(order_id, std::int64_t{1}, std::string_view("Tea"), 1.0, std::int64_t{1})});
    lines.push_back({insert_line, storage::params(order_id, std::int64_t{2}, std::string_view(second_title), 1.0, std::int64_t{1})});
    return lines;
  };
  for (const Engine engine : {Engine::sqlite, Engine::postgres}) {
    SCOPED_TRACE(testing::engine_name(engine));
    testing::EngineDatabase database(engine);
    const auto refused = wait_for(storage::db->write(unit(poisoned)));
    if (engine == Engine::sqlite) {
      EXPECT_TRUE(refused);
    } else {
      ASSERT_FALSE(refused);
      // Statements are counted from 0, so 1 is the second line, the one with the NUL, and not the
      // first statement sent.
      EXPECT_EQ(refused.error().statement, std::optional<std::size_t>(1));
      EXPECT_NE(refused.error().error.message.find("NUL"), std::string::npos) << refused.error().error.message;
    }
    ASSERT_TRUE(wait_for(storage::db->write(unit("Cake"))));
    // SQLite keeps both units, which makes four lines. On PostgreSQL the refused unit left no row
    // and took no id, so the second unit's lines are numbered 1 and 2; had its first line been
    // inserted and undone, they would start at 2.
    EXPECT_EQ(database.rows("SELECT line_id, item_title FROM order_lines ORDER BY line_id"),
              (engine == Engine::sqlite ? std::vector<StoredRow>{{integer("1"), text("Tea")}, {integer("2"), text(poisoned)},
                                                                 {integer("3"), text("Tea")}, {integer("4"), text("Cake")}}
                                        : std::vector<StoredRow>{{integer("1"), text("Tea")}, {integer("2"), text("Cake")}}));
  }
}

// The tables as the build before made them on PostgreSQL: UNIQUE and PRIMARY KEY on the texts
// themselves.
const std::string previous_schema = R"sql(
CREATE TABLE pay_urls (uuid text COLLATE "C" PRIMARY KEY, url text COLLATE "C" NOT NULL);
CREATE TABLE order_list (order_id text COLLATE "C" PRIMARY KEY, total_price jsonb NOT NULL,
                         datetime text COLLATE "C" NOT NULL);
CREATE TABLE order_lines (line_id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
                          order_id text COLLATE "C" NOT NULL, item_id bigint NOT NULL,
                          item_title text COLLATE "C" NOT NULL, item_price double precision NOT NULL,
                          item_quantity bigint NOT NULL);
CREATE TABLE users (id bigint PRIMARY KEY, email text COLLATE "C" NOT NULL UNIQUE,
                    password text COLLATE "C" NOT NULL);
CREATE SEQUENCE users_id_seq AS bigint OWNED BY users.id;
CREATE FUNCTION users_take_id() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
    PERFORM pg_advisory_xact_lock(1986358642, hashtext(NEW.email));
    IF EXISTS (SELECT 1 FROM users WHERE email = NEW.email) THEN
        RAISE EXCEPTION 'duplicate key value violates unique constraint "users_email_key"'
            USING ERRCODE = 'unique_violation', CONSTRAINT = 'users_email_key', TABLE = 'users';
    END IF;
    IF NEW.id IS NULL THEN
        NEW.id := nextval('users_id_seq');
    END IF;
    RETURN NEW;
END
$body$;
CREATE TRIGGER users_take_id BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION users_take_id();
INSERT INTO users (email, password) VALUES ('old@shop.ru', 'x'), ('older@shop.ru', 'y');
INSERT INTO order_list VALUES ('old-order', '19.99', '2026-01-01 00:00:00');
INSERT INTO order_lines (order_id, item_id, item_title, item_price, item_quantity) VALUES ('old-order', 1, 'Tea', 2.5, 3);
)sql";

// Opens a database that already has the older tables and rows, and expects the start-up to move
// its uniqueness from the texts to digests of them. The old rows must survive, the old keys must
// still be refused, and keys of 3,000 characters must now fit.
TEST(EnginesSideBySide, APostgresqlDatabaseOfTheBuildBeforeKeepsItsRowsAndTakesLongKeys) {
  testing::EngineDatabase database(Engine::postgres, previous_schema);
  auto register_user = [](const std::string& body) {
    return call_handler(accounts::registerHandler, {.method = "POST", .body = body}, Console::captured);
  };
  auto login = [](const std::string& body) { return call_handler(accounts::loginHandler, {.method = "POST", .body = body}); };
  auto order = [](const std::string& cookies) {
    return call_handler(orders::add_to_cart, {.method = "POST", .cookie_fields = {cookies}}, Console::captured);
  };
  auto users = [&] { return database.rows("SELECT id, email FROM users ORDER BY id"); };
  auto constraints = [&] {
    // The types "p" and "u" are primary key and unique constraints. After the upgrade only the one
    // on the users' id may be left on these two tables.
    return database.rows("SELECT conname FROM pg_constraint WHERE conrelid IN ('users'::regclass, "
                         "'order_list'::regclass) AND contype IN ('p', 'u') ORDER BY conname");
  };
  auto digest_indexes = [&] {
    // Finds the unique indexes whose definition uses sha256. A digest has a fixed size, so the
    // length of the key no longer matters to the index.
    return database.rows("SELECT indexrelid::regclass::text FROM pg_index WHERE indisunique AND "
                         "pg_get_indexdef(indexrelid) LIKE '%sha256%' ORDER BY 1");
  };
  // The new indexes bear the names of the constraints they replace, so a duplicate is still
  // reported under the same name.
  const std::vector<StoredRow> upgraded_indexes = {{text("order_list_pkey")}, {text("users_email_key")}};
  EXPECT_EQ(constraints(), (std::vector<StoredRow>{{text("users_pkey")}}));
  EXPECT_EQ(digest_indexes(), upgraded_indexes);
  EXPECT_EQ(users(), (std::vector<StoredRow>{{integer("1"), text("old@shop.ru")}, {integer("2"), text("older@shop.ru")}}));

  // A second start finds everything in place and changes nothing.
  ASSERT_TRUE(storage::pg::create_pg_tables(database.postgres_url(), [] {}));
  EXPECT_EQ(digest_indexes(), upgraded_indexes);

  // The third account: 3,000 characters and the domain, more than an index on the text itself
  // would take.
  EXPECT_EQ(register_user(credentials(long_email, "pw")).status, 201);
  EXPECT_EQ(register_user(credentials(long_email, "pw")).status, 500);
  // This address came with the older rows, so the new index must cover what was there before it.
  EXPECT_EQ(register_user(credentials("old@shop.ru", "pw")).status, 500);
  EXPECT_EQ(register_user(credentials("new@shop.ru", "pw")).status, 201);
  EXPECT_EQ(login(credentials(long_email, "pw")).body, reply_line(long_email, "Вход успешен"));
  // The two refused attempts between the new accounts took no numbers, so the ids go on from the
  // old rows as 3 and 4.
  EXPECT_EQ(users(), (std::vector<StoredRow>{{integer("1"), text("old@shop.ru")},
                                             {integer("2"), text("older@shop.ru")},
                                             {integer("3"), text(long_email)},
                                             {integer("4"), text("new@shop.ru")}}));

  EXPECT_EQ(order(order_cookies("{'cart_items':[{'id':2}]}", long_uuid)).body, "OK");
  // An order id from before the upgrade is refused as well, and the message still names the old
  // key.
  const HandlerOutcome again = order(order_cookies("{'cart_items':[]}", "old-order"));
  EXPECT_EQ(again.body, order_row_failed);
  EXPECT_NE(again.console.find("duplicate key value violates unique constraint \"order_list_pkey\""), std::string::npos)
      << again.console;
  // The old total was stored as a JSON number and still reads as a real. The new order was sent
  // with the default total "1", hence 1.0. Sorting by length puts the 9 characters of "old-order"
  // before the 3,000 of the new id.
  EXPECT_EQ(database.rows("SELECT order_id, total_price FROM order_list ORDER BY length(order_id)"),
            (std::vector<StoredRow>{{text("old-order"), real("19.99")}, {text(long_uuid), real("1.0")}}));
  // The new line takes id 2, right after the line that was there before the upgrade.
  EXPECT_EQ(database.rows("SELECT line_id, order_id FROM order_lines ORDER BY line_id"),
            (std::vector<StoredRow>{{integer("1"), text("old-order")}, {integer("2"), text(long_uuid)}}));
}

// Runs the Engines tests once for each engine and puts the engine's name into the test's name, so
// a failure shows at once which one it concerns.
INSTANTIATE_TEST_SUITE_P(BothEngines, Engines, ::testing::Values(Engine::sqlite, Engine::postgres),
                         [](const ::testing::TestParamInfo<Engine>& info) { return testing::engine_name(info.param); });

}  // namespace
}  // namespace vemra
