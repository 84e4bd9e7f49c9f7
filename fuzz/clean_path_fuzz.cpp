// libFuzzer target for path cleaning and percent-decoding. Checks the properties the route table
// relies on: a clean path is its own clean form, starts with "/", holds no empty, "." or ".."
// segment, and keeps a trailing "/" exactly when the received path had one (unless it is the root);
// decoding a path whose every byte is escaped gives the path back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/base/ascii.hpp"
#include "frame/exchange/clean_path.hpp"

namespace {

bool has_bad_segment(std::string_view clean) {
  if (clean.find("//") != std::string_view::npos) return true;
  if (clean.find("/./") != std::string_view::npos || clean.find("/../") != std::string_view::npos) return true;
  return clean.ends_with("/.") || clean.ends_with("/..");
}

std::string escaped(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vemra::frame;
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::string clean = clean_path(path);
  if (!clean.starts_with('/')) std::abort();
  if (has_bad_segment(clean)) std::abort();
  if (clean_path(clean) != clean) std::abort();
  if (clean != "/" && clean.ends_with('/') != path.ends_with('/')) std::abort();

  (void)percent_decode(path);
  const auto decoded = percent_decode(escaped(path));
  if (!decoded || *decoded != path) std::abort();
  return 0;
}
