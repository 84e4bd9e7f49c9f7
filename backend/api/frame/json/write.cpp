#include "frame/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "frame/base/json_escape.hpp"
#include "frame/json/utf8.hpp"

namespace vemra::json::detail {

namespace {

enum ByteKind : std::uint8_t { plain, escaped, non_ascii };

// The control bytes, the quotation mark and the backslash must be escaped in JSON; < > & are escaped as well
// so that the text can sit inside HTML without being read as markup.
constexpr std::array<ByteKind, 256> byte_kinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = escaped;
  kinds['"'] = kinds['\\'] = kinds['<'] = kinds['>'] = kinds['&'] = escaped;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = non_ascii;
  return kinds;
}();

ByteKind kind_of(char c) { return byte_kinds[static_cast<unsigned char>(c)]; }

// The smallest magnitude written in plain decimal notation, and the first one written with an exponent.
constexpr double plain_from = 1e-6;
constexpr double plain_below = 1e21;

}  // namespace

void Output::string(std::string_view s) {
  text_.push_back('"');
  const char* at = s.data();
  const char* const end = at + s.size();
  while (at < end) {
    const char* run = at;
    while (at < end && kind_of(*at) == plain) ++at;
    text_.append(run, at);
    if (at == end) break;
    if (kind_of(*at) == escaped) {
      char buffer[6];
      text_.append(frame::json_escape(*at, buffer));
      ++at;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    const std::size_t length = utf8_sequence_length(p, reinterpret_cast<const unsigned char*>(end));
    if (length == 0) {
      text_.append("\\ufffd");
      ++at;
    } else if (length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end a line in JavaScript source.
      text_.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      at += 3;
    } else {
      text_.append(at, length);
      at += length;
    }
  }
  text_.push_back('"');
}

void Output::integer(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, result.ptr);
}

void Output::number(double value) {
  if (!std::isfinite(value)) {
    failed_ = true;
    return;
  }
  if (value == 0) {
    text_.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  // The shortest digits that read back to the same value, as d.ddde±XX; laid out again below.
  char buffer[32];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* at = buffer;
  if (*at == '-') {
    text_.push_back('-');
    ++at;
  }
  char digits[20];
  std::size_t count = 0;
  for (; *at != 'e'; ++at)
    if (*at != '.') digits[count++] = *at;
  ++at;  // 'e'
  const bool negative_exponent = *at == '-';
  ++at;  // the exponent's sign
  int exponent = 0;
  std::from_chars(at, end, exponent);
  if (negative_exponent) exponent = -exponent;

  const double magnitude = std::fabs(value);
  const std::string_view all(digits, count);
  if (magnitude < plain_from || magnitude >= plain_below) {
    text_.push_back(digits[0]);
    if (count > 1) {
      text_.push_back('.');
      text_.append(all.substr(1));
    }
    text_.push_back('e');
    text_.push_back(negative_exponent ? '-' : '+');
    char exponent_text[8];
    text_.append(exponent_text, std::to_chars(exponent_text, exponent_text + sizeof exponent_text, std::abs(exponent)).ptr);
    return;
  }
  const auto whole_digits = static_cast<std::size_t>(exponent + 1);  // digits before the point, when positive
  if (exponent < 0) {
    text_.append("0.");
    text_.append(static_cast<std::size_t>(-exponent - 1), '0');
    text_.append(all);
  } else if (whole_digits >= count) {
    text_.append(all);
    text_.append(whole_digits - count, '0');
  } else {
    text_.append(all.substr(0, whole_digits));
    text_.push_back('.');
    text_.append(all.substr(whole_digits));
  }
}

}  // namespace vemra::json::detail
