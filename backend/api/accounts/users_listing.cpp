#include "accounts/users_listing.hpp"

#include <string_view>

#include "accounts/user.hpp"
#include "frame/json/json.hpp"
#include "frame/exchange/replies.hpp"
#include "storage/database.hpp"

namespace vemra::accounts {

namespace {
constexpr std::string_view list_users = "SELECT id, email, password FROM users";
}  // namespace

void getUsersHandler(frame::ReplyWriter& w, frame::Request& r) {
  frame::request_log_line(r);
  if (!frame::method_check(w, r, "GET")) return;

  // The cursor holds its connection until it goes out of scope, which every return below does.
  auto rows = storage::db->query(list_users);
  if (!rows) return frame::error_reply(w, "Ошибка чтения из базы данных", 500);

  // The list's text grows row by row, so a large table is held once, as its text. It starts absent,
  // so an empty table is written as null; nothing of it goes out until the last row is in.
  json::ListLineWriter<User> users;
  for (;;) {
    const auto more = rows->next();
    // A read that breaks off mid-table is a failed read, not the end of the accounts.
    if (!more) return frame::error_reply(w, "Ошибка чтения из базы данных", 500);
    if (!*more) break;
    auto user = user_from_row(rows->row());
    if (!user) return frame::error_reply(w, "Ошибка обработки данных", 500);
    // The listing never shows a stored password value, hashed or clear.
    user->Password.clear();
    users.add(*user);
  }

  // Header and body only after the last row, so a failing row sends nothing of the list.
  w.headers().set("Content-Type", "application/json");
  if (auto line = std::move(users).finish()) w.write(std::move(*line));
}

}  // namespace vemra::accounts
