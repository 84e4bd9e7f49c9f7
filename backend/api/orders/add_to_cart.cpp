#include "orders/add_to_cart.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/console.hpp"
#include "frame/exchange/cookies.hpp"
#include "frame/json/json.hpp"
#include "frame/exchange/replies.hpp"
#include "orders/cart.hpp"
#include "orders/order_timestamp.hpp"
#include "storage/database.hpp"

namespace vemra::orders {

namespace {

// order_list is written without naming its columns: order_id, total_price, datetime.
constexpr std::string_view insert_order = "INSERT INTO order_list VALUES (?, ?, ?)";
constexpr std::string_view insert_line =
    "INSERT INTO order_lines (order_id, item_id, item_title, item_price, item_quantity) VALUES (?, ?, ?, ?, ?)";

// The order's row, by its uuid.
constexpr storage::InsertedRow order_row{"order_list", "order_id", 0};

// The unit's statements: the order row, then one per line.
constexpr std::size_t first_line = 1;

constexpr std::string_view order_row_failed = "Ошибка при сохранении данных в базу данных 1";
constexpr std::string_view order_line_failed = "Ошибка при сохранении данных в базу данных 2";

Task<> print_item(const CartItem& item) {
  co_await frame::console_line("Item ID:", item.ID);
  co_await frame::console_line("Item Title:", item.Title);
  co_await frame::console_line("Item Price:", item.Price);
  co_await frame::console_line("Item Quantity:", item.Quantity);
}

}  // namespace

Task<> add_to_cart(frame::ReplyWriter& w, frame::Request& r) {
  const auto cart_cookie = frame::find_cookie(r.fields(), "cart");
  if (!cart_cookie) co_return frame::error_reply(w, "Cart cookie not found", 400);
  // Left open on purpose: whatever is printed next continues this line.
  co_await frame::console_text("cartCookie.Value: ", cart_cookie->value);

  // The front end writes the cart's quotation marks as apostrophes, which a cookie value may hold.
  std::string cart_text = cart_cookie->value;
  std::replace(cart_text.begin(), cart_text.end(), '\'', '"');
  Cart cart;
  if (!json::read_text(cart_text, cart)) co_return frame::error_reply(w, "Invalid cart data format", 400);
  const std::vector<CartItem> no_items;
  const std::vector<CartItem>& items = cart.CartItems ? *cart.CartItems : no_items;
  for (const CartItem& item : items) co_await print_item(item);

  const auto uuid = frame::find_cookie(r.fields(), "uuid");
  if (!uuid) co_return frame::error_reply(w, "Не найден cookie с uuid", 400);
  const auto total_price = frame::find_cookie(r.fields(), "total_price");
  if (!total_price) co_return frame::error_reply(w, "Не найден cookie с total_price", 400);
  co_await frame::console_line("order_id: ", uuid->value);
  co_await frame::console_line("total_price: ", total_price->value);

  const std::string datetime = order_timestamp_now();

  // The order row and its lines are one unit: a retry with the same uuid must find nothing of a
  // failed attempt, or the order could never be recorded. So whatever fails, nothing is stored: a
  // failing line answers as the line it is; any other failure (the order row, a unit that never
  // began because the file is locked elsewhere, the commit) leaves no order row, which is the
  // order row's failure.
  storage::WriteUnit order;
  order.reserve(1 + items.size());
  order.push_back({insert_order, storage::params(uuid->value, total_price->value, datetime), order_row});
  for (const CartItem& item : items)
    order.push_back({insert_line, storage::params(uuid->value, item.ID, item.Title, item.Price, item.Quantity)});
  const auto written = co_await storage::db->write(std::move(order));
  if (!written) {
    const auto& failure = written.error();
    const bool line_failed = failure.statement.has_value() && *failure.statement >= first_line;
    frame::error_reply(w, line_failed ? order_line_failed : order_row_failed, 500);
    if (line_failed) co_await frame::console_line(order_line_failed, failure.error);
    else co_await frame::console_text(order_row_failed, failure.error);
    co_return;
  }

  frame::untyped_reply(w, 200, "OK");
}

}  // namespace vemra::orders
