/*
 * Runs the registration and login handlers in process against a temporary database and checks
 * three things together: the reply, the rows left in the users table, and what was printed. Most
 * tests register through the handler and then log in, so the stored hash is proved by use; rows
 * that the handler would not write, such as clear passwords, are inserted with SQL. Refused
 * requests are also checked for leaving the table as it was. Output is captured by descriptor, 2
 * for the request log and 1 for database and hashing errors, and a capture has to be started
 * before the call it observes.
 */
#include "accounts/registration.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "accounts/address_space_limit.hpp"
#include "support/handler_call.hpp"
#include "support/output_capture.hpp"
#include "support/temp_database.hpp"

namespace vemra::accounts {
namespace {

using Outcome = testing::HandlerOutcome;
using testing::call_handler;
using testing::OutputCapture;
using testing::StoredRow;
using testing::StoredValue;

const std::string registered_message = "Пользователь успешно зарегистрирован";
const std::string unauthorized = "Неверные учетные данные\n";

// A JSON body; the caller escapes what JSON needs escaped.
std::string credentials(const std::string& email, const std::string& password) {
  return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}

// The email goes in as given, so the caller passes it in the form the reply shows, with JSON
// escapes already applied. The line break at the end is part of the body.
std::string reply_line(const std::string& email, const std::string& message) {
  return R"({"email":")" + email + R"(","message":")" + message + "\"}\n";
}

// googletest builds a new fixture for each test, so every test starts with its own TempDatabase.
// Row counts and the first id of 1 rely on that.
class Accounts : public ::testing::Test {
 protected:
  Outcome register_user(const std::string& body) { return call_handler(registerHandler, {.method = "POST", .body = body}); }
  Outcome login(const std::string& body) { return call_handler(loginHandler, {.method = "POST", .body = body}); }
  std::vector<StoredRow> users() const { return database.rows("SELECT id, email, password FROM users ORDER BY id"); }
  // Gives an empty string unless exactly one row has the email, so a missing account never looks
  // like a stored hash. The email is pasted into the SQL text and therefore must not contain a
  // single quote.
  std::string stored_password(const std::string& email) const {
    const auto rows = database.rows("SELECT password FROM users WHERE email = '" + email + "'");
    return rows.size() == 1 ? rows[0][0].text : "";
  }

  testing::TempDatabase database;
};

// Method names are compared with their case, so "post" is refused like GET. The body is valid on
// purpose: only the method can be the cause of the 405, and the empty table at the end shows that
// the refusal comes before any write.
TEST_F(Accounts, MethodsOtherThanExactlyPostAreRefusedAfterTheirLogLine) {
  for (auto handler : {registerHandler, loginHandler}) {
    for (const char* method : {"post", "Post", "GET", "PUT"}) {
      OutputCapture log(2);
      const Outcome outcome = call_handler(handler, {.method = method, .body = credentials("a@shop.ru", "pw")});
      const std::string logged = log.finish();
      EXPECT_EQ(outcome.status, 405) << method;
      EXPECT_EQ(outcome.body, "Метод не поддерживается\n") << method;
      EXPECT_EQ(outcome.content_type, "text/plain; charset=utf-8") << method;
      EXPECT_NE(logged.find(std::string("Received request with method: ") + method + "\n"), std::string::npos)
          << logged;
    }
  }
  EXPECT_TRUE(users().empty());
}

// Two kinds of refusal are kept apart. Text that is not a JSON object of the right field types is
// unreadable; JSON that decodes but leaves email or password empty is incomplete. A bare null and
// a null email belong to the second kind, because null leaves the fields at their empty values.
TEST_F(Accounts, BodiesWithoutAUsableUserAreRefusedByBothHandlers) {
  const std::string unreadable = "Ошибка обработки JSON\n";
  const std::string incomplete = "Email и пароль обязательны\n";
  const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {"", unreadable},
      {" \t\r\n", unreadable},
      {R"({"email":"a@shop.ru","password":"pw")", unreadable},
      {R"({"id":"7","email":"a@shop.ru","password":"pw"})", unreadable},
      {R"({"id":1.5,"email":"a@shop.ru","password":"pw"})", unreadable},
      {R"({"email":5,"password":"pw"})", unreadable},
      {R"(["a@shop.ru","pw"])", unreadable},
      {"null", incomplete},
      {"{}", incomplete},
      {R"({"email":"a@shop.ru"})", incomplete},
      {R"({"password":"pw"})", incomplete},
      {R"({"email":"","password":"pw"})", incomplete},
      {R"({"email":"a@shop.ru","password":""})", incomplete},
      {R"({"email":null,"password":"pw"})", incomplete},
  };
  for (auto handler : {registerHandler, loginHandler}) {
    for (const auto& c : cases) {
      const Outcome outcome = call_handler(handler, {.method = "POST", .body = c.body});
      EXPECT_EQ(outcome.status, 400) << c.body;
      EXPECT_EQ(outcome.body, c.reply) << c.body;
      EXPECT_EQ(outcome.content_type, "text/plain; charset=utf-8") << c.body;
    }
  }
  EXPECT_TRUE(users().empty());
}

TEST_F(Accounts, RegistrationStoresAnArgon2idHashAndTheAccountLogsIn) {
  // The given id is ignored and bytes after the object are not examined.
  const Outcome made = register_user(R"({"id":7,"email":"a@shop.ru","password":"s3cret"} trailing)");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.body, reply_line("a@shop.ru", registered_message));
  // The handler leaves the type unset on success, so this is nullopt here, while the error replies
  // do carry a type.
  EXPECT_EQ(made.content_type, std::nullopt);

  const auto rows = users();
  ASSERT_EQ(rows.size(), 1u);
  // The table assigned 1, though the body asked for 7.
  EXPECT_EQ(rows[0][0], (StoredValue{StoredValue::Type::integer, "1"}));
  EXPECT_EQ(rows[0][1], (StoredValue{StoredValue::Type::text, "a@shop.ru"}));
  EXPECT_EQ(rows[0][2].text.rfind("$argon2id$", 0), 0u) << rows[0][2].text;
  // The password must not appear anywhere in the stored text, not even beside a proper hash.
  EXPECT_EQ(rows[0][2].text.find("s3cret"), std::string::npos);

  const Outcome in = login(credentials("a@shop.ru", "s3cret"));
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, reply_line("a@shop.ru", "Вход успешен"));
  EXPECT_EQ(in.content_type, std::nullopt);
}

// Equal passwords must not be recognisable as equal in the table, and both hashes must still
// verify.
TEST_F(Accounts, EachAccountGetsItsOwnSalt) {
  ASSERT_EQ(register_user(credentials("a@shop.ru", "same")).status, 201);
  ASSERT_EQ(register_user(credentials("b@shop.ru", "same")).status, 201);
  EXPECT_NE(stored_password("a@shop.ru"), stored_password("b@shop.ru"));
  EXPECT_EQ(login(credentials("a@shop.ru", "same")).status, 200);
  EXPECT_EQ(login(credentials("b@shop.ru", "same")).status, 200);
}

// Uniqueness is enforced by the table, so a taken email surfaces as a failed write with status 500
// and not as a reply of its own. The old hash is compared before and after because an upsert would
// also keep the row count at one while replacing the password.
TEST_F(Accounts, ATakenEmailFailsTheWriteAndLeavesTheFirstAccountAlone) {
  ASSERT_EQ(register_user(credentials("a@shop.ru", "first")).status, 201);
  const std::string first_stored = stored_password("a@shop.ru");

  // Started after the first registration, so the exact comparison below covers only what the
  // second one prints.
  OutputCapture console(1);
  const Outcome again = register_user(credentials("a@shop.ru", "second"));
  EXPECT_EQ(console.finish(), "Ошибка: UNIQUE constraint failed: users.email\n");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "Ошибка записи в базу данных\n");

  EXPECT_EQ(users().size(), 1u);
  EXPECT_EQ(stored_password("a@shop.ru"), first_stored);
  EXPECT_EQ(login(credentials("a@shop.ru", "first")).status, 200);
  EXPECT_EQ(login(credentials("a@shop.ru", "second")).body, unauthorized);
}

// Emails are neither folded nor trimmed, on storing or on lookup. Two spellings are therefore two
// accounts with their own passwords, and the last login shows that one's password does not open
// the other.
TEST_F(Accounts, EmailsCompareByteForByte) {
  ASSERT_EQ(register_user(credentials("User@Shop.ru", "upper")).status, 201);
  EXPECT_EQ(login(credentials("user@shop.ru", "upper")).body, unauthorized);
  EXPECT_EQ(login(credentials(" User@Shop.ru", "upper")).body, unauthorized);

  EXPECT_EQ(register_user(credentials("user@shop.ru", "lower")).status, 201);
  EXPECT_EQ(users().size(), 2u);
  EXPECT_EQ(login(credentials("User@Shop.ru", "upper")).body, reply_line("User@Shop.ru", "Вход успешен"));
  EXPECT_EQ(login(credentials("user@shop.ru", "lower")).body, reply_line("user@shop.ru", "Вход успешен"));
  EXPECT_EQ(login(credentials("user@shop.ru", "upper")).body, unauthorized);
}

// Status and body have to be identical; a difference would tell the caller which emails are
// registered.
TEST_F(Accounts, AWrongPasswordAndAnUnknownEmailGetTheSameReply) {
  ASSERT_EQ(register_user(credentials("a@shop.ru", "right")).status, 201);
  const Outcome wrong = login(credentials("a@shop.ru", "wrong"));
  const Outcome unknown = login(credentials("nobody@shop.ru", "right"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, unauthorized);
  EXPECT_EQ(unknown.status, wrong.status);
  EXPECT_EQ(unknown.body, wrong.body);
}

// The row is inserted with SQL because registration would hash the password. Near misses differ by
// case, by an added space, by a missing character and by an extra one.
TEST_F(Accounts, AClearTextPasswordFromEarlierDataLogsInWithExactlyItself) {
  database.exec("INSERT INTO users (email, password) VALUES ('old@shop.ru', 'hunter2')");
  const struct {
    const char* password;
    int status;
  } cases[] = {{"hunter2", 200}, {"Hunter2", 401}, {"hunter2 ", 401}, {"hunter", 401}, {"hunter22", 401}};
  for (const auto& c : cases) {
    const Outcome outcome = login(credentials("old@shop.ru", c.password));
    EXPECT_EQ(outcome.status, c.status) << c.password;
    if (c.status == 200) {
      EXPECT_EQ(outcome.body, reply_line("old@shop.ru", "Вход успешен"));
    }
  }
}

// Covers the same rule as the hash tests, now through the login handler: a stored value that
// starts like a hash but cannot be verified locks the account instead of being compared as text.
TEST_F(Accounts, AStoredValueThatNamesTheHashFormNeverLogsInAsItsOwnText) {
  const std::string values[] = {
      "$argon2id$v=19$m=65536,t=2,p=1$broken",
      "$argon2d$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$c29tZWhhc2g",
      "$argon2",
  };
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // The index keeps the emails distinct, since the table accepts each email once.
    const std::string email = "legacy" + std::to_string(i) + "@shop.ru";
    database.exec("INSERT INTO users (email, password) VALUES ('" + email + "', '" + values[i] + "')");
    const Outcome outcome = login(credentials(email, values[i]));
    EXPECT_EQ(outcome.status, 401) << values[i];
    EXPECT_EQ(outcome.body, unauthorized) << values[i];
  }
}

TEST_F(Accounts, RepliesCarryEscapedEmails) {
  const std::string escaped = R"(a\u003cb\u003e\u0026\"c@shop.ru)";
  const Outcome made = register_user(credentials(R"(a<b>&\"c@shop.ru)", "pw"));
  EXPECT_EQ(made.body, reply_line(escaped, registered_message));
  EXPECT_EQ(stored_password(R"(a<b>&"c@shop.ru)").rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(login(credentials(R"(a<b>&\"c@shop.ru)", "pw")).body, reply_line(escaped, "Вход успешен"));
}

// Sixteen registrations compete for one email. A check before the insert could let two through, so
// the outcome has to rest on the constraint: one 201, fifteen failed writes and nothing else.
TEST_F(Accounts, ConcurrentRegistrationsOfOneEmailLetExactlyOneIn) {
  constexpr int clients = 16;
  std::atomic<int> created{0}, refused{0}, other{0};
  OutputCapture console(1);
  {
    // The threads are joined when this block ends, before the capture is finished and the counters
    // are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        const Outcome outcome = register_user(credentials("race@shop.ru", "pw" + std::to_string(i)));
        if (outcome.status == 201) {
          ++created;
        } else if (outcome.status == 500 && outcome.body == "Ошибка записи в базу данных\n") {
          ++refused;
        } else {
          ++other;
        }
      });
    }
  }
  const std::string printed = console.finish();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, clients - 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(users().size(), 1u);
  std::size_t lines = 0;
  // Stepping one byte past each match is enough to find the next one. Only whole lines are
  // counted, so output of two threads mixed within a line would make the total fall short of
  // fifteen.
  for (std::size_t at = 0; (at = printed.find("Ошибка: UNIQUE constraint failed: users.email\n", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(clients - 1)) << printed;
}

// With the table gone, both handlers reach the database and fail there. Registration reports a
// write error and prints the cause; login has its own text, so a broken database is not taken for
// wrong credentials.
TEST_F(Accounts, DatabaseFailuresGetTheirOwnReplies) {
  database.exec("DROP TABLE users");

  OutputCapture console(1);
  const Outcome made = register_user(credentials("a@shop.ru", "pw"));
  const std::string printed = console.finish();
  EXPECT_EQ(made.status, 500);
  EXPECT_EQ(made.body, "Ошибка записи в базу данных\n");
  EXPECT_EQ(printed.rfind("Ошибка: ", 0), 0u) << printed;
  // Only part of the text is matched, as the database library words the rest.
  EXPECT_NE(printed.find("no such table: users"), std::string::npos) << printed;

  const Outcome in = login(credentials("a@shop.ru", "pw"));
  EXPECT_EQ(in.status, 500);
  EXPECT_EQ(in.body, "Ошибка при проверке учетных данных\n");
}

TEST_F(Accounts, AHashThatCannotGetItsMemoryWritesNoRow) {
  constexpr std::size_t headroom = std::size_t{16} << 20;  // far below the hash's working area
  OutputCapture console(1);
  Outcome made;
  {
    // The limit lives in its own block so that it is lifted before the capture is finished and the
    // table is read, both of which may need memory.
    testing::AddressSpaceLimit limit(headroom);
    made = register_user(credentials("a@shop.ru", "pw"));
  }
  const std::string printed = console.finish();
  EXPECT_EQ(made.status, 500);
  EXPECT_EQ(made.body, "Ошибка записи в базу данных\n");
  EXPECT_EQ(printed.rfind("Ошибка: ", 0), 0u) << printed;
  // The hash is made before the insert, so its failure must leave no account behind, neither with
  // an empty password nor with one in clear.
  EXPECT_TRUE(users().empty());
}

}  // namespace
}  // namespace vemra::accounts
