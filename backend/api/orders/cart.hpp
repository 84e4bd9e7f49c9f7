#pragma once
// The cart as the front end keeps it in the `cart` cookie.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/json/json.hpp"

namespace vemra::orders {

struct CartItem {
  std::int64_t ID = 0;
  std::string Title;
  double Price = 0;
  std::int64_t Quantity = 0;

  static constexpr auto json_members() {
    return std::tuple{json::member("id", &CartItem::ID), json::member("title", &CartItem::Title),
                      json::member("price", &CartItem::Price), json::member("quantity", &CartItem::Quantity)};
  }
};

struct Cart {
  std::optional<std::vector<CartItem>> CartItems;  // absent when the cart text gives none (null)

  static constexpr auto json_members() { return std::tuple{json::member("cart_items", &Cart::CartItems)}; }
};

}  // namespace vemra::orders
