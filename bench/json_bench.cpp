// Throughput of the JSON writer on a user listing and of the readers on a large cart.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/base/byte_source.hpp"
#include "accounts/user.hpp"
#include "frame/json/json.hpp"
#include "orders/cart.hpp"

namespace {

using namespace vemra;

// The records the handlers read and write.
using accounts::User;
using orders::Cart;
using orders::CartItem;

constexpr int listed_users = 100'000;
constexpr int cart_lines = 10'000;

std::optional<std::vector<User>> make_listing() {
  std::vector<User> users;
  for (int i = 1; i <= listed_users; ++i)
    users.push_back({i, "user" + std::to_string(i) + "@example.com",
                     "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQxMjM0$RdescudvJCsgt3ub+b+dWRWJTmaaJObG"});
  return users;
}

std::string make_cart_text() {
  // The list starts present but empty, so that the loop can push into it through the arrow.
  Cart cart{std::vector<CartItem>{}};
  for (int i = 0; i < cart_lines; ++i)
    cart.CartItems->push_back({i, i % 2 ? "Чай зелёный, 100 г" : "Coffee beans <dark> & strong", 19.99 + i, i % 7 + 1});
  return *json::write_text(cart);
}

void BM_WriteUserListing(benchmark::State& state) {
  const auto listing = make_listing();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::write_line(listing);
    // The listing does not change, so each pass writes the same number of bytes, and the last size
    // times the iterations gives the total.
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteUserListing)->Unit(benchmark::kMillisecond);

void BM_ReadCartWholeText(benchmark::State& state) {
  const std::string text = make_cart_text();
  for (auto _ : state) {
    // A new cart for each pass keeps a read from finding the items of the one before; its
    // allocation and release are part of the measured time.
    Cart cart;
    if (!json::read_text(text, cart).ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(cart.CartItems->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadCartWholeText)->Unit(benchmark::kMillisecond);

// Reads the same text as the whole-text benchmark, but through a byte source, so the two rates can
// be compared directly.
void BM_ReadCartStream(benchmark::State& state) {
  const std::string text = make_cart_text();
  for (auto _ : state) {
    // The source is made anew for each pass, so that every read starts at the first byte.
    frame::TextSource source(text);
    Cart cart;
    if (!run_inline(json::read_stream(source, cart)).ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(cart.CartItems->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadCartStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
