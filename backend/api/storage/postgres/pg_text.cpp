#include "storage/postgres/pg_text.hpp"

#include <variant>

namespace vemra::storage::pg {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF, the rule the server checks), or 0 when there is none.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

}  // namespace

std::optional<std::string> unstorable_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\0') return "a text with a NUL byte, which PostgreSQL cannot store";
    const std::size_t length = utf8_sequence(text.substr(i));
    if (length == 0) return "a text that is not UTF-8, which PostgreSQL cannot store";
    i += length;
  }
  return std::nullopt;
}

std::optional<std::string> unstorable_parameter(const ParamList& params) {
  for (const Param& param : params)
    if (const auto* text = std::get_if<std::string_view>(&param))
      if (auto reason = unstorable_text(*text)) return reason;
  return std::nullopt;
}

}  // namespace vemra::storage::pg
