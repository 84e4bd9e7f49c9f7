/*
 * Builds a User from columns 0, 1 and 2 of a row, stopping at the first column that returns an
 * error.
 */
#include "accounts/user.hpp"

namespace vemra::accounts {

storage::DbResult<User> user_from_row(const storage::Row& row) {
  auto id = row.integer(0);
  if (!id) return fail(id.error());
  auto email = row.text(1);
  if (!email) return fail(email.error());
  auto password = row.text(2);
  if (!password) return fail(password.error());
  return User{*id, std::move(*email), std::move(*password)};
}

}  // namespace vemra::accounts
