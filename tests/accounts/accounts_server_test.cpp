// Registration, login and the listing through the real server binary, on a loopback socket: what the
// server adds to the handlers' replies (the label of untyped bodies, framing) is visible only here.
#include <gtest/gtest.h>

#include <string>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace vemra::accounts {
namespace {

using testing::exchange;
using testing::http_request;

// The string carries its own line ending because it is handed over as raw header text.
const std::string json_body = "Content-Type: application/json\r\n";

// All steps talk to one server process and so to one database, which makes their order part of the
// test: the listing is null only before the first registration, and the repeated registration
// fails only because the first one left its row.
TEST(AccountsServer, RegisterLoginAndListOverTheWire) {
  testing::ServerProcess server;

  const auto empty = exchange(server.port(), http_request("GET", "/api/users"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->field("Content-Type"), "application/json");
  EXPECT_EQ(empty->body, "null\n");

  const std::string body = R"({"email":"a@shop.ru","password":"pw"})";
  const auto made = exchange(server.port(), http_request("POST", "/api/register", json_body, body));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201);
  // The handler itself names no type when it succeeds, so this label is what the server puts on an
  // untyped body. The listing differs: its handler sets application/json.
  EXPECT_EQ(made->field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(made->body, "{\"email\":\"a@shop.ru\",\"message\":\"Пользователь успешно зарегистрирован\"}\n");

  const auto again = exchange(server.port(), http_request("POST", "/api/register", json_body, body));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 500);
  EXPECT_EQ(again->body, "Ошибка записи в базу данных\n");
  // The line comes from another process and may arrive after the reply has been read, so the check
  // waits up to five seconds instead of looking once.
  EXPECT_TRUE(server.wait_for_output("Ошибка: UNIQUE constraint failed: users.email\n", std::chrono::seconds(5)))
      << server.standard_output();

  const auto in = exchange(server.port(), http_request("POST", "/api/login", json_body, body));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);
  EXPECT_EQ(in->field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(in->body, "{\"email\":\"a@shop.ru\",\"message\":\"Вход успешен\"}\n");

  const auto listed = exchange(server.port(), http_request("GET", "/api/users"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->field("Content-Type"), "application/json");
  EXPECT_EQ(listed->body, "[{\"id\":1,\"email\":\"a@shop.ru\",\"password\":\"\"}]\n");

  EXPECT_TRUE(server.wait_for_output("Received request with method: GET", std::chrono::seconds(5), true));
}

}  // namespace
}  // namespace vemra::accounts
