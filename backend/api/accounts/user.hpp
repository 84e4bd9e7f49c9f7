#pragma once
// The account record: one row of `users`, read from request bodies and written in the listing.
#include <cstdint>
#include <string>
#include <tuple>

#include "frame/json/members.hpp"
#include "storage/database.hpp"

namespace vemra::accounts {

struct User {
  std::int64_t ID = 0;
  std::string Email;
  std::string Password;

  static constexpr auto json_members() {
    return std::tuple{json::member("id", &User::ID), json::member("email", &User::Email),
                      json::member("password", &User::Password)};
  }
};

// A row of "SELECT id, email, password ..." as a record; fails when a column holds no value of its kind.
storage::DbResult<User> user_from_row(const storage::Row& row);

}  // namespace vemra::accounts
