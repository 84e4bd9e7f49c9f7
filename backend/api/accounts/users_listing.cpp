#include "accounts/users_listing.hpp"

#include <string_view>

#include "accounts/user.hpp"
#include "frame/json/json.hpp"
#include "frame/exchange/replies.hpp"
#include "storage/database.hpp"

namespace vemra::accounts {

namespace {
// In the order of registration on every engine: PostgreSQL keeps a table's rows in no fixed order.
constexpr std::string_view list_users = "SELECT id, email, password FROM users ORDER BY id";
}  // namespace

Task<> getUsersHandler(frame::ReplyWriter& w, frame::Request& r) {
  co_await frame::request_log_line(r);
  if (!frame::method_check(w, r, "GET")) co_return;

  // The list's text grows row by row, so a large table is held once, as its text. It starts absent,
  // so an empty table is written as null; nothing of it goes out until the last row is in.
  json::ListLineWriter<User> users;
  bool unreadable_row = false;
  // The rows are read where the database reads them; the cursor is closed when `read` returns.
  const auto read = co_await storage::db->query(list_users, storage::ParamList(), [&](storage::Cursor& rows) -> storage::DbResult<void> {
    for (;;) {
      const auto more = rows.next();
      // A read that breaks off mid-table is a failed read, not the end of the accounts.
      if (!more) return fail(more.error());
      if (!*more) return {};
      auto user = user_from_row(rows.row());
      if (!user) {
        unreadable_row = true;
        return fail(user.error());
      }
      // The listing never shows a stored password value, hashed or clear.
      user->Password.clear();
      users.add(*user);
    }
  });
  if (unreadable_row) co_return frame::error_reply(w, "Ошибка обработки данных", 500);
  if (!read) co_return frame::error_reply(w, "Ошибка чтения из базы данных", 500);

  // Header and body only after the last row, so a failing row sends nothing of the list.
  w.headers().set("Content-Type", "application/json");
  if (auto line = std::move(users).finish()) w.write(std::move(*line));
}

}  // namespace vemra::accounts
