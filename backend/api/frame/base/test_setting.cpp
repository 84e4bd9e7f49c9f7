/*
 * Reads a millisecond count from an environment variable and falls back to the caller's time.
 */
#include "frame/base/test_setting.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vemra::frame {

std::chrono::milliseconds test_milliseconds(const char* name, std::chrono::milliseconds otherwise) {
  const char* text = std::getenv(name);
  if (!text || !*text) return otherwise;
  long long value = 0;
  const auto parsed = std::from_chars(text, text + std::strlen(text), value);
  // The end check turns down "250ms", where parsing stops at the m; overflow sets ec.
  if (parsed.ec != std::errc() || *parsed.ptr != '\0' || value < 0) return otherwise;
  return std::chrono::milliseconds(value);
}

}  // namespace vemra::frame
