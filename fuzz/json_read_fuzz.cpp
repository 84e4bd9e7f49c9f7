// libFuzzer target for the JSON readers: every input is read into each record kind both as a whole text and as a
// stream (in pieces whose size the first byte picks), and the two ways must agree wherever the text holds one
// value and nothing else. Build with clang++ -fsanitize=fuzzer,address,undefined and the frame's JSON sources.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "frame/byte_source.hpp"
#include "frame/json.hpp"

namespace {

using namespace vemra;

struct User {
  std::int64_t ID = 0;
  std::string Email;
  std::string Password;
  static constexpr auto json_members() {
    return std::tuple{json::member("id", &User::ID), json::member("email", &User::Email),
                      json::member("password", &User::Password)};
  }
  bool operator==(const User&) const = default;
};

struct CartItem {
  std::int64_t ID = 0;
  std::string Title;
  double Price = 0;
  std::int64_t Quantity = 0;
  static constexpr auto json_members() {
    return std::tuple{json::member("id", &CartItem::ID), json::member("title", &CartItem::Title),
                      json::member("price", &CartItem::Price), json::member("quantity", &CartItem::Quantity)};
  }
  bool operator==(const CartItem&) const = default;
};

struct Cart {
  std::optional<std::vector<CartItem>> CartItems;
  static constexpr auto json_members() { return std::tuple{json::member("cart_items", &Cart::CartItems)}; }
  bool operator==(const Cart&) const = default;
};

struct PaymentResponse {
  std::string Message;
  std::string URL;
  static constexpr auto json_members() {
    return std::tuple{json::member("message", &PaymentResponse::Message), json::member("redir_url", &PaymentResponse::URL)};
  }
  bool operator==(const PaymentResponse&) const = default;
};

template <class T>
void read_both_ways(std::string_view text, std::size_t piece) {
  T whole;
  const bool whole_ok = json::read_text(text, whole).ok();

  T streamed;
  frame::TextSource source(text, piece);
  const bool stream_ok = json::read_stream(source, streamed).ok();

  T pushed;
  json::StreamReader<T> reader(pushed);
  for (std::size_t at = 0; at < text.size() && !reader.done(); at += piece) reader.feed(text.substr(at, piece));
  const bool push_ok = reader.finish().ok();

  // Pulled and pushed pieces are the same machinery and must agree on everything.
  if (stream_ok != push_ok || !(streamed == pushed)) std::abort();
  // A text that reads whole holds exactly one value, which the stream reads the same.
  if (whole_ok && (!stream_ok || !(whole == streamed))) std::abort();
  // What was read writes out again (nothing read can be NaN or infinite) and reads back the same.
  if (whole_ok) {
    auto again = json::write_text(whole);
    if (!again.ok()) std::abort();
    T back;
    if (!json::read_text(*again, back).ok() || !(back == whole)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_both_ways<User>(text, piece);
  read_both_ways<Cart>(text, piece);
  read_both_ways<PaymentResponse>(text, piece);
  return 0;
}
