// The database file locked by another process: requests that meet the lock wait out the busy
// time-out and get their handlers' 500 replies, nothing of them is stored, and once the lock is
// gone the server serves normally again. The lock is held by a connection of this test process,
// which is another process than the server, exactly as a sqlite3 shell would hold it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"
#include "support/sqlite_file.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// A request meets the server's in-process turn-taking and then SQLite's 5 s busy time-out; a few
// of them queued behind one another stay well inside this.
constexpr auto locked_reply_within = 60s;

const std::vector<OrderLine> three_lines = {{1, "Tea", 2.5, 3}, {2, "Cup", 4, 1}, {3, "Spoon", 0.5, 6}};

struct Expected {
  const char* what;
  std::string request;
  int status;
  std::string body;
};

struct LockCase {
  const char* name;
  const char* begin;  // the statement that takes the lock in the other process
  bool reads_blocked;
  friend void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }
};

class DatabaseLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(DatabaseLock, RequestsMeetingTheLockGetTheirFailuresAndServiceResumesOnceItIsGone) {
  ServerProcess server;
  const int port = server.port();
  ASSERT_EQ(ask(port, register_request("known@shop.ru", "pw")).status, 201);

  SqliteFile holder(server.dir() + "/KESTAL.db");
  ASSERT_EQ(holder.exec(GetParam().begin), std::nullopt);
  // A write inside the other transaction, so that it really holds dirty pages, as a shell session would.
  ASSERT_EQ(holder.exec("INSERT INTO users (email, password) VALUES ('holder@shop.ru', 'x')"), std::nullopt);

  const std::string blocked_uuid = random_uuid();
  const bool reads_blocked = GetParam().reads_blocked;
  std::vector<Expected> while_locked = {
      {"register", register_request("new@shop.ru", "pw"), 500, error_body("Ошибка записи в базу данных")},
      {"add_to_cart", order_request(blocked_uuid, three_lines), 500,
       error_body("Ошибка при сохранении данных в базу данных 1")},
  };
  if (reads_blocked) {
    while_locked.push_back({"login", login_request("known@shop.ru", "pw"), 500,
                            error_body("Ошибка при проверке учетных данных")});
    while_locked.push_back({"users", http_request("GET", "/api/users"), 500,
                            error_body("Ошибка чтения из базы данных")});
    while_locked.push_back({"check_pay", http_request("GET", "/api/check_pay", "Cookie: uuid=" + blocked_uuid + "\r\n"),
                            500, error_body("Ошибка при проверке uuid в базе данных")});
  } else {
    // Readers share the file with a writer that has not begun to commit.
    while_locked.push_back({"login", login_request("known@shop.ru", "pw"), 200, logged_in_body("known@shop.ru")});
    while_locked.push_back({"users", http_request("GET", "/api/users"), 200,
                            "[{\"id\":1,\"email\":\"known@shop.ru\",\"password\":\"\"}]\n"});
    while_locked.push_back({"check_pay", http_request("GET", "/api/check_pay", "Cookie: uuid=" + blocked_uuid + "\r\n"),
                            404, error_body("UUID не найден")});
  }
  std::vector<std::string> requests;
  for (const Expected& e : while_locked) requests.push_back(e.request);
  const auto replies = exchange_concurrently(port, requests, locked_reply_within);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].status, while_locked[i].status) << while_locked[i].what;
    EXPECT_EQ(replies[i].body, while_locked[i].body) << while_locked[i].what;
  }
  EXPECT_TRUE(server.wait_for_output("Ошибка: database is locked", 5s)) << server.standard_output();

  ASSERT_EQ(holder.exec("ROLLBACK"), std::nullopt);

  // Nothing of the refused requests was kept: the same e-mail and the same order go in now.
  const auto registered = ask(port, register_request("new@shop.ru", "pw"));
  EXPECT_EQ(registered.status, 201);
  EXPECT_EQ(registered.body, registered_body("new@shop.ru"));
  const auto ordered = ask(port, order_request(blocked_uuid, three_lines));
  EXPECT_EQ(ordered.status, 200);
  EXPECT_EQ(ordered.body, "OK");
  const auto logged_in = ask(port, login_request("new@shop.ru", "pw"));
  EXPECT_EQ(logged_in.status, 200);
  const auto listed = ask(port, http_request("GET", "/api/users"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            "[{\"id\":1,\"email\":\"known@shop.ru\",\"password\":\"\"},"
            "{\"id\":2,\"email\":\"new@shop.ru\",\"password\":\"\"}]\n");

  EXPECT_EQ(holder.scalar("SELECT count(*) FROM order_lines WHERE order_id = '" + blocked_uuid + "'"), "3");
  EXPECT_EQ(holder.scalar("SELECT count(*) FROM users WHERE email = 'holder@shop.ru'"), "0");
  EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DatabaseLock,
                         ::testing::Values(LockCase{"Exclusive", "BEGIN EXCLUSIVE", true},
                                           LockCase{"Reserved", "BEGIN IMMEDIATE", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemra::testing
