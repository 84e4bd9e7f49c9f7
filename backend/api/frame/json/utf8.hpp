#pragma once
// The one test of UTF-8 validity that both the reader and the writer apply, so that a text that is read and
// written again gets the same U+FFFD replacements: every byte that does not begin a complete, well-formed
// sequence (no overlong forms, no encoded surrogates, nothing above U+10FFFF) counts as one invalid byte.
#include <cstddef>

namespace vemra::json::detail {

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence that starts at `p` (1 to 4), or 0 when the byte at `p` starts none.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  const std::size_t available = static_cast<std::size_t>(end - p);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (available < 3) return 0;
    // E0 would be overlong below A0; ED above 9F would encode a surrogate.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && is_continuation(p[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (available < 4) return 0;
    // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace vemra::json::detail
