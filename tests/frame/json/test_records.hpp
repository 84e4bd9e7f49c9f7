/*
 * Each record pairs its JSON keys with pointers to its fields in json_members, and the order of
 * that tuple is the order in which members are written. Tests also fill records by position, so
 * the order of the fields matters too.
 */
#pragma once
// Records of the shapes the handlers use, declared for the JSON tests alone.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/json/json.hpp"

namespace vemra::json::test_records {

struct User {
  std::int64_t ID = 0;
  std::string Email;
  std::string Password;
  static constexpr auto json_members() {
    return std::tuple{member("id", &User::ID), member("email", &User::Email), member("password", &User::Password)};
  }
  bool operator==(const User&) const = default;
};

struct CartItem {
  std::int64_t ID = 0;
  std::string Title;
  double Price = 0;
  std::int64_t Quantity = 0;
  static constexpr auto json_members() {
    return std::tuple{member("id", &CartItem::ID), member("title", &CartItem::Title), member("price", &CartItem::Price),
                      member("quantity", &CartItem::Quantity)};
  }
  bool operator==(const CartItem&) const = default;
};

struct Cart {
  // No value and an empty list are different carts: the first is written as null, the second as
  // [].
  std::optional<std::vector<CartItem>> CartItems;
  static constexpr auto json_members() { return std::tuple{member("cart_items", &Cart::CartItems)}; }
};

}  // namespace vemra::json::test_records
