// libFuzzer target for the JSON readers: every input is read into each record the system reads or writes, both as a
// whole text and as a stream (in pieces whose size the first byte picks), and the two ways must agree wherever the
// text holds one value and nothing else. Built by fuzz/fuzz.cmake (make fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "accounts/user.hpp"
#include "frame/base/byte_source.hpp"
#include "frame/json/json.hpp"
#include "orders/cart.hpp"
#include "payments/payment_records.hpp"

namespace {

using namespace vemra;

// Two readings of one record agree when they write out the same text.
template <class T>
std::string written(const T& record) {
  auto text = json::write_text(record);
  if (!text.ok()) std::abort();  // nothing read can be NaN or infinite
  return *text;
}

template <class T>
void read_both_ways(std::string_view text, std::size_t piece) {
  T whole;
  const bool whole_ok = json::read_text(text, whole).ok();

  T streamed;
  frame::TextSource source(text, piece);
  const bool stream_ok = run_inline(json::read_stream(source, streamed)).ok();

  T pushed;
  json::StreamReader<T> reader(pushed);
  for (std::size_t at = 0; at < text.size() && !reader.done(); at += piece) reader.feed(text.substr(at, piece));
  const bool push_ok = reader.finish().ok();

  // Pulled and pushed pieces are the same machinery and must agree on everything.
  if (stream_ok != push_ok || written(streamed) != written(pushed)) std::abort();
  // A text that reads whole holds exactly one value, which the stream reads the same.
  if (whole_ok && (!stream_ok || written(whole) != written(streamed))) std::abort();
  // What was read writes out again and reads back the same.
  if (whole_ok) {
    const std::string again = written(whole);
    T back;
    if (!json::read_text(again, back).ok() || written(back) != again) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_both_ways<accounts::User>(text, piece);
  read_both_ways<orders::Cart>(text, piece);
  read_both_ways<payments::PaymentRequest>(text, piece);
  read_both_ways<payments::PaymentResponse>(text, piece);
  read_both_ways<payments::CheckRequest>(text, piece);
  read_both_ways<payments::CheckResponse>(text, piece);
  return 0;
}
