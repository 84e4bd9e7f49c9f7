/*
 * Sends orders through the add_to_cart handler with cart, uuid and total_price cookies and checks
 * the reply, the console text and the rows left in order_list and order_lines. A request passes
 * the cookie checks first, then one transaction writes the order row and after it the cart's
 * lines, so a refused or failed request must leave both tables as they were. The fixture's tests
 * call the handler in this process against a temporary database; the last test goes through a
 * running server. Concurrent tests capture the console once around all threads, not per call.
 */
#include "orders/add_to_cart.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "orders/order_timestamp.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "storage/sqlite/sqlite_database.hpp"
#include "support/handler_call.hpp"
#include "support/output_capture.hpp"
#include "support/temp_database.hpp"

namespace vemra::testing {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// StoredValue. Without it a failed comparison would not show the type and text in this form.
void PrintTo(const StoredValue& v, std::ostream* os) { *os << "{" << static_cast<int>(v.type) << ", \"" << v.text << "\"}"; }
}  // namespace vemra::testing

namespace vemra::orders {
namespace {

using testing::StoredRow;
using testing::StoredValue;

// These three build expected cells. Numbers are given as text in the form the rows are read back,
// so 7 in a real column is spelled 7.0.
StoredValue text(std::string t) { return {StoredValue::Type::text, std::move(t)}; }
StoredValue real(std::string t) { return {StoredValue::Type::real, std::move(t)}; }
StoredValue integer(std::string t) { return {StoredValue::Type::integer, std::move(t)}; }

// The two failures also differ on the console: this message is followed directly by the database's
// text and no line end, the next one by a space, the text and a line end.
const std::string order_row_failed = "Ошибка при сохранении данных в базу данных 1";
const std::string order_line_failed = "Ошибка при сохранении данных в базу данных 2";
// Carts are written with apostrophes because quotation marks would make the cookie value invalid;
// the handler turns them into quotation marks before reading the JSON.
const std::string tea_cart = "{'cart_items':[{'id':1,'title':'Tea','price':2.5,'quantity':3}]}";

using Outcome = testing::HandlerOutcome;

// Runs the handler with the given Cookie header fields (none for an empty list). Safe to call
// from several threads; their console output goes wherever standard output points.
Outcome run_handler(const std::vector<std::string>& cookie_fields, std::string_view method = "POST") {
  return testing::call_handler(add_to_cart, {.method = std::string(method), .cookie_fields = cookie_fields});
}

// Runs the handler alone and keeps its console output.
Outcome call(const std::vector<std::string>& cookie_fields, std::string_view method = "POST") {
  return testing::call_handler(add_to_cart, {.method = std::string(method), .cookie_fields = cookie_fields},
                               testing::Console::captured);
}

// All three cookies go into one Cookie field, with the values put in as they are. A semicolon
// inside a cart would therefore end its value early.
std::string order_cookies(const std::string& cart, const std::string& uuid, const std::string& total = "1") {
  return "cart=" + cart + "; uuid=" + uuid + "; total_price=" + total;
}

// GoogleTest makes a new fixture for each test, so every test starts with its own database. Cases
// looped inside one test share it, which is why they number their uuids.
class AddToCartTest : public ::testing::Test {
 protected:
  // Tests pick columns by position: 0 is order_id, 1 the total and 2 the timestamp. In lines()
  // they are line_id, order_id, item_id, title, price and quantity.
  std::vector<StoredRow> orders() const { return db_.rows("SELECT * FROM order_list ORDER BY order_id"); }
  std::vector<StoredRow> lines() const { return db_.rows("SELECT * FROM order_lines ORDER BY line_id"); }
  void expect_nothing_stored() const {
    EXPECT_TRUE(orders().empty());
    EXPECT_TRUE(lines().empty());
  }

  testing::TempDatabase db_;
};

TEST_F(AddToCartTest, CookiesAreExaminedInStepOrder) {
  struct Case {
    std::vector<std::string> cookies;
    std::string message;
    std::string console;
  };
  // The order is cart cookie, cart format, uuid, total_price, and the first fault decides the
  // answer. The cart is printed before it is parsed and the items before uuid is looked for, so
  // the case with a lone item prints that item although the request is refused. That case lacks
  // total_price as well, but only uuid is reported.
  const Case cases[] = {
      {{}, "Cart cookie not found", ""},
      // Quotation marks make the cookie value invalid, so the cookie is not there at all.
      {{"cart={\"cart_items\":[]}; uuid=u; total_price=1"}, "Cart cookie not found", ""},
      {{"CART={}; uuid=u; total_price=1"}, "Cart cookie not found", ""},
      {{"cart=x"}, "Invalid cart data format", "cartCookie.Value: x"},
      {{"cart={}x; uuid=u; total_price=1"}, "Invalid cart data format", "cartCookie.Value: {}x"},
      {{"cart={'cart_items':[{'id':1}]}"},
       "Не найден cookie с uuid",
       "cartCookie.Value: {'cart_items':[{'id':1}]}Item ID: 1\nItem Title: \nItem Price: 0\nItem Quantity: 0\n"},
      {{"cart={}; total_price=5"}, "Не найден cookie с uuid", "cartCookie.Value: {}"},
      {{"cart={}; uuid=u"}, "Не найден cookie с total_price", "cartCookie.Value: {}"},
      // The total must be the cookie total_price, not the totalPrice of the payment start.
      {{"cart={}", "uuid=u; totalPrice=5"}, "Не найден cookie с total_price", "cartCookie.Value: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookies.empty() ? "(no cookies)" : c.cookies.front());
    const Outcome got = call(c.cookies);
    EXPECT_EQ(got.console, c.console);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, c.message + "\n");
    EXPECT_EQ(got.content_type, "text/plain; charset=utf-8");
  }
  expect_nothing_stored();
}

TEST_F(AddToCartTest, SampleCartIsStoredRowByRow) {
  const std::string uuid = "5a0c1e9e-8d1b-4f43-9a57-0d3b1c2e4f60";
  // The clock is read on both sides of the call, as the exact time of storing cannot be known.
  const std::string before = order_timestamp_now();
  const Outcome got = call({order_cookies(tea_cart, uuid, "19.99")});
  const std::string after = order_timestamp_now();

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "OK");
  // The handler itself sets no type on success; the reply seen on the wire in the last test does
  // carry one.
  EXPECT_EQ(got.content_type, std::nullopt);
  EXPECT_EQ(got.console, "cartCookie.Value: " + tea_cart +
                         "Item ID: 1\nItem Title: Tea\nItem Price: 2.5\nItem Quantity: 3\n"
                         "order_id:  " + uuid + "\ntotal_price:  19.99\n");

  const auto stored = orders();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].size(), 3u);
  EXPECT_EQ(stored[0][0], text(uuid));
  EXPECT_EQ(stored[0][1], real("19.99"));
  EXPECT_EQ(stored[0][2].type, StoredValue::Type::text);
  // The timestamp format sorts like time, so it must lie between the two readings.
  EXPECT_LE(before, stored[0][2].text);
  EXPECT_GE(after, stored[0][2].text);
  EXPECT_EQ(lines(), (std::vector<StoredRow>{
                         {integer("1"), text(uuid), integer("1"), text("Tea"), real("2.5"), integer("3")}}));
}

TEST_F(AddToCartTest, TotalPriceIsStoredAsTheColumnMakesIt) {
  struct Case {
    std::string total;
    StoredValue stored;
  };
  // The total reaches the column as the cookie's text, and the column's affinity turns it into a
  // real where the whole text is a number: 7 becomes 7.0. The inner space in 1 000 prevents that,
  // so it stays text, as do abc and the empty value; none of them is refused.
  const Case cases[] = {
      {"12.5", real("12.5")}, {"7", real("7.0")}, {"abc", text("abc")}, {"", text("")}, {"1 000", text("1 000")}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    const std::string uuid = "total-" + std::to_string(n++);
    EXPECT_EQ(call({order_cookies("{}", uuid, c.total)}).body, "OK");
    const auto stored = db_.rows("SELECT total_price FROM order_list WHERE order_id = '" + uuid + "'");
    EXPECT_EQ(stored, (std::vector<StoredRow>{{c.stored}}));
  }
}

TEST_F(AddToCartTest, LinesKeepCartOrderAndValuesUnchanged) {
  const std::string cart =
      "{'cart_items':[{'id':7,'title':'Big','price':1000000,'quantity':0},"
      "{'id':-2,'title':'Refund','price':-1.5,'quantity':-4},{'id':3,'title':'Free','price':0,'quantity':1}]}";
  const Outcome got = call({order_cookies(cart, "u")});
  EXPECT_EQ(got.body, "OK");
  // The console shows six significant digits, so 1000000 is printed as 1e+06 while the stored
  // price keeps its full value. Zero and negative quantities and prices pass unchanged.
  EXPECT_EQ(got.console,
            "cartCookie.Value: " + cart +
                "Item ID: 7\nItem Title: Big\nItem Price: 1e+06\nItem Quantity: 0\n"
                "Item ID: -2\nItem Title: Refund\nItem Price: -1.5\nItem Quantity: -4\n"
                "Item ID: 3\nItem Title: Free\nItem Price: 0\nItem Quantity: 1\n"
                "order_id:  u\ntotal_price:  1\n");
  EXPECT_EQ(lines(), (std::vector<StoredRow>{
                         {integer("1"), text("u"), integer("7"), text("Big"), real("1000000.0"), integer("0")},
                         {integer("2"), text("u"), integer("-2"), text("Refund"), real("-1.5"), integer("-4")},
                         {integer("3"), text("u"), integer("3"), text("Free"), real("0.0"), integer("1")}}));
}

TEST_F(AddToCartTest, EmptyCartsStoreTheOrderAlone) {
  // A missing list, a null list, an empty one and a cart that is null altogether all mean no
  // items. The leading blank in the last cart is accepted and printed back as sent.
  const std::string carts[] = {"{'cart_items':[]}", "{}", "null", "{'cart_items':null}", " {}"};
  int n = 0;
  for (const std::string& cart : carts) {
    SCOPED_TRACE(cart);
    const std::string uuid = "empty-" + std::to_string(n++);
    const Outcome got = call({order_cookies(cart, uuid)});
    EXPECT_EQ(got.console, "cartCookie.Value: " + cart + "order_id:  " + uuid + "\ntotal_price:  1\n");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "OK");
  }
  EXPECT_EQ(orders().size(), std::size(carts));
  EXPECT_TRUE(lines().empty());
}

TEST_F(AddToCartTest, MembersFollowTheReadingRules) {
  struct Case {
    std::string item;                   // one element of cart_items
    std::optional<StoredRow> stored;    // item_id, item_title, item_price, item_quantity; none: refused
  };
  // Missing and null members keep their zero values, unknown members are skipped whatever they
  // hold, and keys match in any letter case. A value of the wrong kind refuses the cart: 1.5 for
  // an integer, a quoted number, a number for the title, or an element that is not an object.
  const Case cases[] = {
      {"{'title':'Tea'}", StoredRow{integer("0"), text("Tea"), real("0.0"), integer("0")}},
      {"{}", StoredRow{integer("0"), text(""), real("0.0"), integer("0")}},
      {"{'ID':5,'TITLE':'Up','Price':1.5,'QuAnTiTy':2}", StoredRow{integer("5"), text("Up"), real("1.5"), integer("2")}},
      {"{'id':1,'colour':'red','extra':{'a':[1]},'title':'T'}", StoredRow{integer("1"), text("T"), real("0.0"), integer("0")}},
      {"{'id':1,'title':null,'price':null}", StoredRow{integer("1"), text(""), real("0.0"), integer("0")}},
      {"{'id':1.5}", std::nullopt},
      {"{'quantity':1.5}", std::nullopt},
      {"{'id':'1'}", std::nullopt},
      {"{'price':'2'}", std::nullopt},
      {"{'title':5}", std::nullopt},
      {"{'title':'Men's Shirt'}", std::nullopt},  // the apostrophe turns into a quotation mark
      {"[1]", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string uuid = "member-" + std::to_string(n++);
    const Outcome got = call({order_cookies("{'cart_items':[" + c.item + "]}", uuid)});
    const auto stored = db_.rows(
        "SELECT item_id, item_title, item_price, item_quantity FROM order_lines WHERE order_id = '" + uuid + "'");
    if (c.stored) {
      EXPECT_EQ(got.body, "OK");
      EXPECT_EQ(stored, (std::vector<StoredRow>{*c.stored}));
    } else {
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.body, "Invalid cart data format\n");
      EXPECT_TRUE(stored.empty());
      // The cart is parsed before anything is written, so a refused item must not leave even the
      // order row.
      EXPECT_TRUE(db_.rows("SELECT 1 FROM order_list WHERE order_id = '" + uuid + "'").empty());
    }
  }
}

TEST_F(AddToCartTest, CartListKeyMatchesInAnyLetterCase) {
  EXPECT_EQ(call({order_cookies("{'CART_ITEMS':[{'id':4}]}", "u")}).body, "OK");
  ASSERT_EQ(lines().size(), 1u);
  // Column 2 is item_id, after line_id and order_id.
  EXPECT_EQ(lines()[0][2], integer("4"));
}

TEST_F(AddToCartTest, MethodIsNotExamined) {
  int n = 0;
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "post"}) {
    SCOPED_TRACE(method);
    const Outcome got = call({order_cookies(tea_cart, "method-" + std::to_string(n++))}, method);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "OK");
  }
  // Five requests with one item each, so a method that answered OK without storing would show
  // here.
  EXPECT_EQ(lines().size(), 5u);
}

TEST_F(AddToCartTest, RepeatedUuidFailsAtTheOrderRowAndChangesNothing) {
  // The repeat differs from this order in its total and its lines, so overwriting the old rows or
  // adding to them would both show in the comparisons below.
  const std::string two_lines = "{'cart_items':[{'id':1,'title':'A'},{'id':2,'title':'B'}]}";
  ASSERT_EQ(call({order_cookies(two_lines, "dup", "3")}).body, "OK");
  const auto first_orders = orders();
  const auto first_lines = lines();

  const Outcome got = call({order_cookies(tea_cart, "dup", "9")});
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, order_row_failed + "\n");
  EXPECT_EQ(got.content_type, "text/plain; charset=utf-8");
  // The message and SQLite's text are joined with nothing between them, and the line stays open.
  EXPECT_EQ(got.console, "cartCookie.Value: " + tea_cart +
                                "Item ID: 1\nItem Title: Tea\nItem Price: 2.5\nItem Quantity: 3\n"
                                "order_id:  dup\ntotal_price:  9\n" +
                                order_row_failed + "UNIQUE constraint failed: order_list.order_id");
  EXPECT_EQ(orders(), first_orders);
  EXPECT_EQ(lines(), first_lines);
}

// A uuid cookie with an empty value counts as present. Its order is stored under the empty text,
// and the second one meets the same unique constraint as any other repeat.
TEST_F(AddToCartTest, EmptyUuidIsAnIdentifierLikeAnyOther) {
  EXPECT_EQ(call({order_cookies(tea_cart, "")}).body, "OK");
  EXPECT_EQ(call({order_cookies(tea_cart, "")}).body, order_row_failed + "\n");
  ASSERT_EQ(orders().size(), 1u);
  EXPECT_EQ(orders()[0][0], text(""));
  EXPECT_EQ(lines().size(), 1u);
}

// A line insert that fails at position n of the cart, for every n, leaves no trace of the order,
// so the same request can be sent again once the cause is gone.
TEST_F(AddToCartTest, FailingLineLeavesNothingBehind) {
  // RAISE(ABORT) undoes only the insert that fired the trigger and leaves the transaction open.
  // With the poison at position 3 the order row and two lines are already in, so they disappear
  // only if the whole transaction is rolled back.
  db_.exec(
      "CREATE TRIGGER refuse_poison BEFORE INSERT ON order_lines WHEN NEW.item_title = 'Poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned line'); END");
  auto cart_with_poison_at = [](int position) {
    std::string items;
    for (int i = 1; i <= 3; ++i) {
      if (i > 1) items += ",";
      items += "{'id':" + std::to_string(i) + ",'title':'" + (i == position ? "Poison" : "Fine") + "'}";
    }
    return "{'cart_items':[" + items + "]}";
  };
  for (int position = 1; position <= 3; ++position) {
    SCOPED_TRACE(position);
    const std::string uuid = "poison-" + std::to_string(position);
    const Outcome got = call({order_cookies(cart_with_poison_at(position), uuid)});
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, order_line_failed + "\n");
    const std::string tail = "order_id:  " + uuid + "\ntotal_price:  1\n" + order_line_failed + " poisoned line\n";
    EXPECT_TRUE(got.console.ends_with(tail)) << got.console;
  }
  expect_nothing_stored();

  db_.exec("DROP TRIGGER refuse_poison");
  // The same uuid as the failed second round: it would break the unique constraint had that round
  // left its order row.
  EXPECT_EQ(call({order_cookies(cart_with_poison_at(2), "poison-2")}).body, "OK");
  EXPECT_EQ(orders().size(), 1u);
  EXPECT_EQ(lines().size(), 3u);
}

// Another connection that keeps a read transaction open lets the inserts through but keeps the
// commit from taking the file until the busy time-out (5 s) runs out. Nothing is stored, so no order
// row was written: the order row's failure, printed as that step prints it, with no line end.
TEST_F(AddToCartTest, FailingCommitAnswersLikeAFailingOrderRow) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db_.file().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owns the connection from here on, so it is closed even when an assertion below leaves the test
  // early.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> reader(raw, sqlite3_close_v2);
  // BEGIN alone takes no lock; it is the SELECT that starts the read and holds the file until the
  // COMMIT below.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN; SELECT count(*) FROM order_list;", nullptr, nullptr, nullptr), SQLITE_OK);

  const Outcome got = call({order_cookies(tea_cart, "late")});
  // The reader must hold on until the call has returned; if it ended sooner, the waiting commit
  // could get through and the order would be stored.
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, order_row_failed + "\n");
  EXPECT_TRUE(got.console.ends_with("total_price:  1\n" + order_row_failed + "database is locked")) << got.console;
  expect_nothing_stored();
}

// The n-th statement of the writer fails, for every n over one order of two lines (BEGIN,
// SAVEPOINT, the order row, two lines, RELEASE, COMMIT), as a plain failure and as one that rolled
// the transaction back: nothing is stored, and only a failing line answers as a line.
TEST_F(AddToCartTest, EveryFailingStatementAnswersWithTheStepThatLeftNothing) {
  const std::string two_lines = "{'cart_items':[{'id':1,'title':'Tea'},{'id':2,'title':'Cup'}]}";
  struct Case {
    std::size_t statement;
    // A reference, not a copy: the expected console text is chosen below by comparing addresses,
    // and a copy would send each case down the branch for lines.
    const std::string& message;
  };
  // Statements count from 1, so 4 and 5 are the inserts of the two lines. RELEASE and COMMIT come
  // after the lines, yet they answer like the order row because no single line is at fault.
  const Case cases[] = {{1, order_row_failed}, {2, order_row_failed}, {3, order_row_failed},
                        {4, order_line_failed}, {5, order_line_failed}, {6, order_row_failed},
                        {7, order_row_failed}};
  const std::string injected = "disk I/O error (injected)";
  for (const bool rolls_back : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("statement " + std::to_string(c.statement) + (rolls_back ? ", rolled back" : ""));
      db_.engine().fail_writer_statement({c.statement, rolls_back});
      // All fourteen runs, seven statements in two ways, use one uuid. If any of them left its
      // order row, the next would fail on the unique constraint instead of the injected error.
      const Outcome got = call({order_cookies(two_lines, "faulty")});
      EXPECT_EQ(got.status, 500);
      EXPECT_EQ(got.body, c.message + "\n");
      const std::string printed = &c.message == &order_row_failed ? order_row_failed + injected
                                                                   : order_line_failed + " " + injected + "\n";
      EXPECT_TRUE(got.console.ends_with("total_price:  1\n" + printed)) << got.console;
      expect_nothing_stored();
    }
  }
  // The seam is spent; the same order goes in whole.
  EXPECT_EQ(call({order_cookies(two_lines, "faulty")}).body, "OK");
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AddToCartTest, ConcurrentOrdersWithDistinctIdentifiersAreAllStored) {
  constexpr int clients = 32;
  constexpr int orders_per_client = 10;
  const std::string cart =
      "{'cart_items':[{'id':1,'title':'A','price':1,'quantity':1},{'id':2,'title':'B','price':2,'quantity':2},"
      "{'id':3,'title':'C','price':3,'quantity':3}]}";
  // Sized before the threads start: each thread appends only to the element of its own client, so
  // the outer vector never moves and needs no lock.
  std::vector<std::vector<Outcome>> outcomes(clients);
  {
    // Declared before the threads, so it is destroyed after them: the jthreads join at the end of
    // the block while the output is still captured.
    testing::OutputCapture console(STDOUT_FILENO);
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      // c is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, c] {
        for (int i = 0; i < orders_per_client; ++i)
          outcomes[c].push_back(run_handler({order_cookies(cart, std::to_string(c) + "-" + std::to_string(i))}));
      });
    }
  }
  for (const auto& client : outcomes)
    for (const Outcome& got : client) EXPECT_EQ(got.body, "OK");

  EXPECT_EQ(orders().size(), std::size_t{clients * orders_per_client});
  // The left join keeps an order that has no lines, with a count of 0, where an inner join would
  // drop it from the result. The sorted subselect feeds the item ids by line_id, so lines stored
  // out of cart order would show as something other than 1,2,3.
  const auto per_order = db_.rows(
      "SELECT o.order_id, count(l.line_id), group_concat(l.item_id, ',') FROM order_list o "
      "LEFT JOIN (SELECT * FROM order_lines ORDER BY line_id) l ON l.order_id = o.order_id GROUP BY o.order_id");
  ASSERT_EQ(per_order.size(), std::size_t{clients * orders_per_client});
  for (const StoredRow& row : per_order) {
    EXPECT_EQ(row[1], integer("3")) << row[0].text;
    EXPECT_EQ(row[2], text("1,2,3")) << row[0].text;
  }
}

TEST_F(AddToCartTest, ConcurrentOrdersWithOneUuidStoreOneOrder) {
  constexpr int clients = 16;
  const std::string cart = "{'cart_items':[{'id':1},{'id':2},{'id':3}]}";
  // One slot per client, made in advance, so the threads write to separate elements.
  std::vector<Outcome> outcomes(clients);
  {
    testing::OutputCapture console(STDOUT_FILENO);
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] { outcomes[c] = run_handler({order_cookies(cart, "shared", std::to_string(c))}); });
  }
  // Which client wins is left open, and each sends its own number as the total; the test asks only
  // that there is exactly one winner and that the others fail at the order row.
  int stored = 0;
  for (const Outcome& got : outcomes) {
    if (got.body == "OK") {
      ++stored;
    } else {
      EXPECT_EQ(got.status, 500);
      EXPECT_EQ(got.body, order_row_failed + "\n");
    }
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(orders().size(), 1u);
  // The three lines belong to the winner; more would mean that a losing order had left some
  // behind.
  EXPECT_EQ(lines().size(), 3u);
}

// Through the real server: the reply as the browser gets it, and the console lines on its output.
TEST(AddToCartServerTest, RepliesOnTheWire) {
  testing::ServerProcess server;
  auto order = [&](const std::string& cookies) {
    return testing::exchange(server.port(), testing::http_request("GET", "/api/add_to_cart", "Cookie: " + cookies + "\r\n"));
  };

  const auto stored = order(order_cookies(tea_cart, "wire-1", "19.99"));
  // exchange may come back without a reply, so this has to hold before the reply is read.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body, "OK");
  EXPECT_EQ(stored->field("Content-Type"), "text/plain; charset=utf-8");
  // The console text reaches the test separately from the reply and may arrive later, so it is
  // waited for, up to five seconds.
  EXPECT_TRUE(server.wait_for_output("Item Quantity: 3\norder_id:  wire-1\ntotal_price:  19.99\n", std::chrono::seconds(5)))
      << server.standard_output();

  // The same uuid again, now with the default total of 1, to see the failing reply with its
  // headers.
  const auto repeated = order(order_cookies(tea_cart, "wire-1"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 500);
  EXPECT_EQ(repeated->body, order_row_failed + "\n");
  EXPECT_EQ(repeated->field("X-Content-Type-Options"), "nosniff");

  // No Cookie header at all, which ends at the first check.
  const auto missing = testing::exchange(server.port(), testing::http_request("POST", "/api/add_to_cart"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "Cart cookie not found\n");
  EXPECT_EQ(missing->field("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vemra::orders
