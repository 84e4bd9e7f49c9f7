#include "accounts/users_listing.hpp"

#include <optional>
#include <string_view>
#include <vector>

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

  // Absent until the first row, so an empty table is written as null.
  std::optional<std::vector<User>> users;
  for (;;) {
    const auto more = rows->next();
    // A read that breaks off mid-table is a failed read, not the end of the accounts.
    if (!more) return frame::error_reply(w, "Ошибка чтения из базы данных", 500);
    if (!*more) break;
    auto user = user_from_row(rows->row());
    if (!user) return frame::error_reply(w, "Ошибка обработки данных", 500);
    // The listing never shows a stored password value, hashed or clear.
    user->Password.clear();
    if (!users) users.emplace();
    users->push_back(std::move(*user));
  }

  // Header and body only after the last row, so a failing row sends nothing of the list.
  w.headers().set("Content-Type", "application/json");
  if (auto line = json::write_line(users)) w.write(std::move(*line));
}

}  // namespace vemra::accounts
