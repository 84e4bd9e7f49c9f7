#include "accounts/registration.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/password_hash.hpp"
#include "accounts/user.hpp"
#include "frame/base/console.hpp"
#include "frame/json/json.hpp"
#include "frame/exchange/replies.hpp"
#include "storage/database.hpp"

namespace vemra::accounts {

namespace {

constexpr std::string_view insert_user = "INSERT INTO users (email, password) VALUES (?, ?)";
// The account's row, by its e-mail.
constexpr storage::InsertedRow user_row{"users", "email", 0};
// Text equality is SQLite's default collation: e-mails match byte for byte, letter case included.
constexpr std::string_view find_user = "SELECT id, email, password FROM users WHERE email = ?";

// The reply object of both handlers. A map writes its keys in byte order, so "email" comes before
// "message"; the line goes out with no declared type.
void account_reply(frame::ReplyWriter& w, int status, const std::string& email, std::string_view message) {
  const std::map<std::string, std::string> reply{{"email", email}, {"message", std::string(message)}};
  const auto line = json::write_line(reply);
  frame::untyped_reply(w, status, line ? std::string_view(*line) : std::string_view());
}

// The first steps of both handlers: the request log line, the method check, the body read into a
// User as it arrives and the check that both members are given. Nothing when one of them has answered.
Task<std::optional<User>> credentials(frame::ReplyWriter& w, frame::Request& r) {
  co_await frame::request_log_line(r);
  if (!frame::method_check(w, r, "POST")) co_return std::nullopt;
  User user;
  if (!co_await json::read_stream(r.body(), user)) {
    frame::error_reply(w, "Ошибка обработки JSON", 400);
    co_return std::nullopt;
  }
  if (user.Email.empty() || user.Password.empty()) {
    frame::error_reply(w, "Email и пароль обязательны", 400);
    co_return std::nullopt;
  }
  co_return user;
}

}  // namespace

Task<> registerHandler(frame::ReplyWriter& w, frame::Request& r) {
  const auto given = co_await credentials(w, r);
  if (!given) co_return;
  const User& user = *given;

  // A hash that cannot get its memory writes no row, like any other failed write.
  const auto stored = co_await on_hash_thread([&] { return hash_password(user.Password); });
  if (!stored) {
    frame::error_reply(w, "Ошибка записи в базу данных", 500);
    co_await frame::console_line("Ошибка:", stored.error());
    co_return;
  }

  // An e-mail already registered ends here: the UNIQUE constraint on users.email refuses the row.
  storage::Statement insert{insert_user, storage::params(user.Email, *stored), user_row};
  const auto written = co_await storage::db->execute(std::move(insert));
  if (!written) {
    frame::error_reply(w, "Ошибка записи в базу данных", 500);
    co_await frame::console_line("Ошибка:", written.error());
    co_return;
  }

  account_reply(w, 201, user.Email, "Пользователь успешно зарегистрирован");
}

Task<> loginHandler(frame::ReplyWriter& w, frame::Request& r) {
  const auto given = co_await credentials(w, r);
  if (!given) co_return;
  const User& user = *given;

  User dbUser;
  const auto found = co_await storage::db->query_one(find_user, storage::params(user.Email),
                                                     [&](const storage::Row& row) -> storage::DbResult<void> {
                                                       auto read = user_from_row(row);
                                                       if (!read) return fail(read.error());
                                                       dbUser = std::move(*read);
                                                       return {};
                                                     });
  if (!found) co_return frame::error_reply(w, "Ошибка при проверке учетных данных", 500);
  // No such account and a wrong password get the same reply, so neither tells which e-mails exist.
  if (!*found) co_return frame::error_reply(w, "Неверные учетные данные", 401);
  const bool matches = co_await on_hash_thread([&] { return password_matches(dbUser.Password, user.Password); });
  if (!matches) co_return frame::error_reply(w, "Неверные учетные данные", 401);

  account_reply(w, 200, dbUser.Email, "Вход успешен");
}

}  // namespace vemra::accounts
