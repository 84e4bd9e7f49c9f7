#include "frame/json/values.hpp"

#include <array>
#include <charconv>

#include "frame/base/ascii.hpp"
#include "frame/base/utf8_encode.hpp"
#include "frame/json/utf8.hpp"

namespace vemra::json::detail {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Bytes that end the plain run of a valid string: its end, an escape, or the start of non-ASCII text.
constexpr std::array<bool, 256> decode_stops = [] {
  std::array<bool, 256> stops{};
  stops['"'] = stops['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  return stops;
}();

bool stops_at(const char* p) { return decode_stops[static_cast<unsigned char>(*p)]; }

// The scanner has checked that these are four hexadecimal digits.
unsigned hex_value(char c) { return static_cast<unsigned>(frame::hex_digit_value(c)); }

unsigned read_hex4(const char* p) {
  return hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 | hex_value(p[3]);
}

bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the escape at `in.at` (its backslash) and moves past it.
void read_escape(Cursor& in, std::string& out) {
  const char letter = in.at[1];
  in.at += 2;
  switch (letter) {
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: out.push_back(letter); return;  // " \ and /
  }
  const unsigned unit = read_hex4(in.at);
  in.at += 4;
  if (is_high_surrogate(unit)) {
    // A partner is used only when it is the very next escape; otherwise that escape is read on its own.
    const bool partner_follows = in.end - in.at >= 6 && in.at[0] == '\\' && in.at[1] == 'u' &&
                                 is_low_surrogate(read_hex4(in.at + 2));
    if (!partner_follows) {
      out.append(replacement_character);
      return;
    }
    const unsigned low = read_hex4(in.at + 2);
    in.at += 6;
    frame::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return;
  }
  if (is_low_surrogate(unit)) {
    out.append(replacement_character);
    return;
  }
  frame::append_utf8(out, unit);
}

// Reads the rest of a string from `in.at`, appending to `out`, and moves past the closing quote. Plain bytes and
// well-formed sequences are appended in runs; only escapes and invalid bytes break a run.
void read_string_rest(Cursor& in, std::string& out) {
  const char* run = in.at;
  for (;;) {
    while (!stops_at(in.at)) ++in.at;
    const char c = *in.at;
    if (c == '"') {
      out.append(run, in.at);
      ++in.at;
      return;
    }
    if (c == '\\') {
      out.append(run, in.at);
      read_escape(in, out);
      run = in.at;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(in.at);
    const std::size_t length = utf8_sequence_length(p, reinterpret_cast<const unsigned char*>(in.end));
    if (length == 0) {
      out.append(run, in.at);
      out.append(replacement_character);
      ++in.at;
      run = in.at;
    } else {
      in.at += length;
    }
  }
}

void skip_string(Cursor& in) {
  ++in.at;
  for (;;) {
    const char c = *in.at;
    if (c == '"') {
      ++in.at;
      return;
    }
    in.at += c == '\\' ? 2 : 1;
  }
}

bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Order of magnitude of a valid number token (the power of ten of its first non-zero digit), saturated well
// beyond the range of any floating-point type; used to tell an overflow from an underflow.
long long decimal_magnitude(std::string_view token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  long long magnitude = 0;
  bool found = false;
  long long integer_digits = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (!found && token[i] != '0') {
      found = true;
      magnitude = 0;
    }
    if (found) ++integer_digits;
  }
  if (found) magnitude = integer_digits - 1;
  if (i < token.size() && token[i] == '.') {
    ++i;
    for (long long place = -1; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i, --place)
      if (!found && token[i] != '0') {
        found = true;
        magnitude = place;
      }
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '-' || token[i] == '+') ++i;
    constexpr long long saturation = 1'000'000'000;
    long long exponent = 0;
    for (; i < token.size(); ++i)
      if (exponent < saturation) exponent = exponent * 10 + (token[i] - '0');
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

}  // namespace

void skip_value(Cursor& in) {
  const char first = *in.at;
  if (first == '"') {
    skip_string(in);
    return;
  }
  if (first != '{' && first != '[') {
    while (in.at < in.end && (is_number_byte(*in.at) || is_letter(*in.at))) ++in.at;
    return;
  }
  std::size_t depth = 0;
  do {
    const char c = *in.at;
    if (c == '"') {
      skip_string(in);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++in.at;
  } while (depth > 0);
}

void read_string(Cursor& in, std::string& out) {
  out.clear();
  ++in.at;
  read_string_rest(in, out);
}

std::string_view read_key(Cursor& in, std::string& scratch) {
  const char* start = in.at + 1;
  const char* stop = start;
  while (!stops_at(stop)) ++stop;
  if (*stop == '"') {
    in.at = stop + 1;
    return {start, static_cast<std::size_t>(stop - start)};
  }
  read_string(in, scratch);
  return scratch;
}

std::string_view take_number(Cursor& in) {
  const char* start = in.at;
  while (in.at < in.end && is_number_byte(*in.at)) ++in.at;
  return {start, static_cast<std::size_t>(in.at - start)};
}

const char* parse_integer(std::string_view token, std::int64_t& out) {
  if (token.find_first_of(".eE") != std::string_view::npos) return "number is not an integer";
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error == std::errc::result_out_of_range) return "integer out of the 64-bit range";
  if (error != std::errc() || end != token.data() + token.size()) return "invalid integer";
  out = value;
  return nullptr;
}

const char* parse_float(std::string_view token, double& out) {
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too small to be told from zero is zero; too large has no value.
    if (decimal_magnitude(token) >= 0) return "number out of the 64-bit floating-point range";
    out = token[0] == '-' ? -0.0 : 0.0;
    return nullptr;
  }
  if (error != std::errc() || end != token.data() + token.size()) return "invalid number";
  out = value;
  return nullptr;
}

bool equal_folded(std::string_view object_key, std::string_view declared_key) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < object_key.size()) {
    if (j == declared_key.size()) return false;
    const auto c = static_cast<unsigned char>(object_key[i]);
    char folded = 0;
    if (c < 0x80) {
      folded = ascii_lower(static_cast<char>(c));
      i += 1;
    } else if (object_key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else if (object_key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded = 'k';
      i += 3;
    } else {
      return false;
    }
    if (folded != ascii_lower(declared_key[j])) return false;
    ++j;
  }
  return j == declared_key.size();
}

}  // namespace vemra::json::detail
