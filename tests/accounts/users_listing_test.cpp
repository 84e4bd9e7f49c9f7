/*
 * Runs the listing handler in process against a temporary database and checks the JSON it builds
 * from the users table. Rows come partly from the registration handler and partly from SQL, so
 * hashed, clear and escaped values all appear. The failure tests replace or drop the table and
 * expect an error reply with nothing of the list in it.
 */
#include "accounts/users_listing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/handler_call.hpp"
#include "support/output_capture.hpp"
#include "accounts/registration.hpp"
#include "support/temp_database.hpp"

namespace vemra::accounts {
namespace {

using Outcome = testing::HandlerOutcome;
using testing::call_handler;

Outcome list() { return call_handler(getUsersHandler, {.method = "GET"}); }

class Listing : public ::testing::Test {
 protected:
  testing::TempDatabase database;
};

// A listing is built as its text row by row and then held once, in storage of its own size, while
// a client that reads slowly keeps it waiting.
TEST_F(Listing, ALargeListingIsHeldOnceAtItsSize) {
  // The recursive query inserts 20000 rows in a single statement, which is far quicker than
  // registering them, since each registration would compute a hash.
  database.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO users (email, password) SELECT 'user' || i || '@a-long-domain-name.example', 'pw' FROM n");
  const Outcome outcome = list();
  ASSERT_EQ(outcome.status, 200);
  // The shortest row, the one for user1, takes 66 bytes with its comma, so 50 per row is a floor
  // that the list clears easily.
  EXPECT_GT(outcome.body.size(), 20000u * 50);
  // A string grown by appending can end up with much more room than text. Allowing 64 spare bytes
  // on more than a million means the body was brought down to its own size.
  EXPECT_LE(outcome.body_capacity, outcome.body.size() + 64);
  EXPECT_TRUE(outcome.body.starts_with(R"([{"id":1,"email":"user1@a-long-domain-name.example","password":""},)"));
  EXPECT_TRUE(outcome.body.ends_with(R"({"id":20000,"email":"user20000@a-long-domain-name.example","password":""}])" "\n"));
}

// No rows give null and not an empty array, so clients have to accept both null and a list.
TEST_F(Listing, AnEmptyTableIsNull) {
  const Outcome outcome = list();
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.content_type, "application/json");
  EXPECT_EQ(outcome.body, "null\n");
}

// The password field stays in each entry but is always empty, whether the row holds a hash or
// clear text. The ids show that the entries follow the order of insertion.
TEST_F(Listing, EveryAccountIsListedWithAnEmptyPassword) {
  // One account with a hashed password, one kept in clear from earlier data, one with characters the
  // writer escapes.
  ASSERT_EQ(call_handler(registerHandler, {.method = "POST", .body = R"({"email":"a@shop.ru","password":"hashed"})"}).status, 201);
  database.exec("INSERT INTO users (email, password) VALUES ('old@shop.ru', 'hunter2')");
  database.exec("INSERT INTO users (email, password) VALUES ('x<y>&\"z@shop.ru', 'pw')");

  const Outcome outcome = list();
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.content_type, "application/json");
  EXPECT_EQ(outcome.body,
            R"([{"id":1,"email":"a@shop.ru","password":""},)"
            R"({"id":2,"email":"old@shop.ru","password":""},)"
            R"({"id":3,"email":"x\u003cy\u003e\u0026\"z@shop.ru","password":""}])"
            "\n");
}

// HEAD is refused as well, although it is often served like GET, and "get" fails because case
// counts.
TEST_F(Listing, MethodsOtherThanExactlyGetAreRefusedAfterTheirLogLine) {
  for (const char* method : {"POST", "HEAD", "get"}) {
    testing::OutputCapture log(2);
    const Outcome outcome = call_handler(getUsersHandler, {.method = method});
    const std::string logged = log.finish();
    EXPECT_EQ(outcome.status, 405) << method;
    EXPECT_EQ(outcome.body, "Метод не поддерживается\n") << method;
    EXPECT_EQ(outcome.content_type, "text/plain; charset=utf-8") << method;
    EXPECT_NE(logged.find(std::string("Received request with method: ") + method + "\n"), std::string::npos);
  }
}

// Here the query itself cannot run; a query that runs but yields an unusable row has a different
// reply, tested next.
TEST_F(Listing, AFailedQueryIsAReadError) {
  database.exec("DROP TABLE users");
  const Outcome outcome = list();
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, "Ошибка чтения из базы данных\n");
  EXPECT_EQ(outcome.content_type, "text/plain; charset=utf-8");
}

// The first row is valid and the second is not. The reply must hold only the error, which requires
// reading every row before the status or any text is sent; otherwise a client would get a 200 with
// a broken list.
TEST_F(Listing, ARowThatIsNoUserSendsNothingOfTheList) {
  // A table of that name from other data, whose second row has no integer key.
  database.exec(
      "DROP TABLE users;"
      "CREATE TABLE users (id, email, password);"
      "INSERT INTO users VALUES (1, 'a@shop.ru', 'pw'), ('two', 'b@shop.ru', 'pw'), (3, 'c@shop.ru', 'pw');");
  const Outcome outcome = list();
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, "Ошибка обработки данных\n");
  EXPECT_EQ(outcome.content_type, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vemra::accounts
