// Fifty kept-alive connections sending two thousand mixed requests at once: every reply is exactly
// the one that request gets alone, and the database holds exactly what was confirmed.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"
#include "support/sqlite_file.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// 50 connections * 2 rounds * 20 steps make the 2000 requests the test insists on, so changing a
// count or adding a step means changing that number too.
constexpr int connections = 50;
constexpr int rounds_per_connection = 2;  // each round sends every kind of request once
// Limits the wait for a single reply, not for a round.
constexpr auto reply_within = 60s;

const std::string origin = "Origin: http://shop.example\r\n";
const std::string json_type = "Content-Type: application/json\r\n";
const std::vector<OrderLine> two_lines = {{7, "Tea", 2.5, 3}, {8, "Cup", 4, 1}};

// What one request must get back; fields not named are not looked at.
struct Step {
  std::string request;
  int status;
  // Compared exactly unless `body_check` is set, so "" demands an empty reply body.
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields = {};
  // For replies whose body depends on the others' requests (the listing): checks it instead of `body`.
  std::function<bool(const std::string&)> body_check = {};
};

// One round of one connection; `tag` makes its accounts and orders its own.
std::vector<Step> round_of(const std::string& tag) {
  const std::string email = "u" + tag + "@shop.ru";
  const std::string order = random_uuid();
  // The account is registered with "pw", yet its entry in the listing must show an empty password.
  const std::string listed_entry = "\"email\":\"" + email + "\",\"password\":\"\"}";
  // The order of the steps is part of the test: the account must be registered before the logins
  // and listings that look for it, and the second sending of the same order must find the first
  // one stored. %75 is an encoded "u", so the last step asks for /api/users by another spelling.
  return {
      {http_request("GET", "/nothing/" + tag), 404, "404 page not found\n",
       {{"Content-Type", "text/plain; charset=utf-8"}}},
      {http_request("GET", "/api//users"), 301, "<a href=\"/api/users\">Moved Permanently</a>.\n\n",
       {{"Location", "/api/users"}}},
      {http_request("OPTIONS", "/api/register",
                    origin + "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"),
       200, "", {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "Content-Type"}}},
      {http_request("OPTIONS", "/api/users"), 200, ""},
      {register_request(email, "pw"), 201, registered_body(email)},
      {http_request("POST", "/api/register", json_type, "{\"email\":\"" + email + "\"}"), 400,
       error_body("Email и пароль обязательны")},
      {http_request("POST", "/api/register", json_type, "{\"email\":"), 400, error_body("Ошибка обработки JSON")},
      {login_request(email, "pw"), 200, logged_in_body(email)},
      {login_request(email, "wrong"), 401, error_body("Неверные учетные данные")},
      {http_request("POST", "/api/login"), 400, error_body("Ошибка обработки JSON")},
      {http_request("GET", "/api/users", origin), 200, "", {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}},
       [listed_entry](const std::string& body) {
         // Other connections register meanwhile, so only the array's two ends and this round's own
         // entry can be relied on.
         return body.starts_with("[{\"id\":") && body.ends_with("}]\n") && body.find(listed_entry) != std::string::npos;
       }},
      {http_request("PUT", "/api/users"), 405, error_body("Метод не поддерживается")},
      {order_request(order, two_lines, "12.5"), 200, "OK"},
      {order_request(order, two_lines, "12.5"), 500, error_body("Ошибка при сохранении данных в базу данных 1")},
      {http_request("GET", "/api/add_to_cart", "Cookie: uuid=" + order + "\r\n"), 400, error_body("Cart cookie not found")},
      {http_request("GET", "/api/check_pay"), 400, error_body("Не найден cookie с uuid")},
      {http_request("GET", "/api/check_pay", "Cookie: uuid=" + order + "\r\n"), 404, error_body("UUID не найден")},
      {http_request("GET", "/api/pay"), 400, error_body("Не удалось получить amount из cookies")},
      {http_request("GET", "/api/pay", "Cookie: totalPrice=1__500\r\n"), 400,
       error_body("Некорректное значение amount в cookies")},
      {http_request("GET", "/api/%75sers?x=" + tag), 200, "", {{"Content-Type", "application/json"}},
       [listed_entry](const std::string& body) { return body.find(listed_entry) != std::string::npos; }},
  };
}

// Why a reply is not the expected one; empty when it is.
std::string mismatch(const Step& step, const std::optional<RawReply>& reply) {
  const std::string request_line = step.request.substr(0, step.request.find("\r\n"));
  // The first difference found is the one reported; this check must come first because the later
  // ones read through `reply`.
  if (!reply) return request_line + ": no reply";
  if (reply->status != step.status) return request_line + ": status " + std::to_string(reply->status);
  const bool body_right = step.body_check ? step.body_check(reply->body) : reply->body == step.body;
  if (!body_right) return request_line + ": body " + reply->body;
  // A missing field is an empty optional, which differs from every expected value, so it counts as
  // a mismatch.
  for (const auto& [name, value] : step.fields)
    if (reply->field(name) != value) return request_line + ": " + name + " " + reply->field(name).value_or("<none>");
  return {};
}

TEST(MixedLoad, EveryReplyIsExactlyRightUnderConcurrency) {
  ServerProcess server;
  // Guards `wrong` and `answered`, which all client threads write.
  std::mutex lock;
  std::vector<std::string> wrong;
  int answered = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      RawConnection connection(server.port());
      // Added to `answered` only after the last round. A connection that loses a reply returns
      // early and adds nothing, so one such loss leaves 2000 - 40 = 1960.
      int mine = 0;
      for (int round = 0; round < rounds_per_connection; ++round) {
        for (const Step& step : round_of(std::to_string(c) + "-" + std::to_string(round))) {
          connection.send(step.request);
          // Waiting here before the next send keeps the steps of a round in order and leaves at
          // most one request under way per connection.
          const auto reply = connection.read_reply(false, reply_within);
          const std::string why = mismatch(step, reply);
          // Taken after the comparison, so clients do not queue for each other's checks, and
          // released at the end of each step, so the guard after the loops can take the lock
          // again.
          std::lock_guard guard(lock);
          if (!why.empty()) wrong.push_back(why);
          if (!reply) return;
          ++mine;
        }
      }
      std::lock_guard guard(lock);
      answered += mine;
    });
  }
  // After the joins no other thread touches the results, so they are read without the lock.
  for (auto& client : clients) client.join();

  // This round is built only to count its steps; its requests are never sent.
  const int sent = connections * rounds_per_connection * static_cast<int>(round_of("x").size());
  EXPECT_EQ(sent, 2000);
  EXPECT_EQ(answered, sent);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong replies, the first: " << wrong.front();

  SqliteFile stored(server.dir() + "/KESTAL.db");
  // One of the three register requests in a round succeeds, giving 50 * 2 = 100 accounts.
  EXPECT_EQ(stored.scalar("SELECT count(*) FROM users"), std::to_string(connections * rounds_per_connection));
  EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_list"), std::to_string(connections * rounds_per_connection));
  // Two lines for each of the 100 confirmed orders make 200; more would mean that a refused repeat
  // had left lines behind.
  EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_lines"), std::to_string(2 * connections * rounds_per_connection));
  // Both pay requests of a round must be refused, one for a missing amount and one for a malformed
  // amount, so no payment may be stored.
  EXPECT_EQ(stored.scalar("SELECT count(*) FROM pay_urls"), "0");
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace vemra::testing
