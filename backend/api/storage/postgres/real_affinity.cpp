#include "storage/postgres/real_affinity.hpp"

#include <charconv>
#include <cmath>

#include "frame/base/ascii.hpp"
#include "frame/base/c_locale_number.hpp"
#include "frame/base/json_escape.hpp"

namespace vemra::storage::pg {

namespace {

bool sqlite_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<double> real_affinity_number(std::string_view text) {
  std::size_t from = 0, to = text.size();
  while (from < to && sqlite_blank(text[from])) ++from;
  while (to > from && sqlite_blank(text[to - 1])) --to;
  const std::string_view number = text.substr(from, to - from);

  std::size_t i = 0;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < number.size() && frame::is_decimal_digit(number[i])) ++i, ++digits;
  if (i < number.size() && number[i] == '.') {
    ++i;
    while (i < number.size() && frame::is_decimal_digit(number[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < number.size() && frame::is_decimal_digit(number[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != number.size()) return std::nullopt;
  // The syntax is checked above, so strtod sees a plain decimal number only (no hex, inf or nan);
  // it rounds correctly, gives HUGE_VAL past the double range and zero below it.
  return frame::c_locale_strtod(std::string(number));
}

std::string shortest_decimal(double finite) {
  char buffer[32];  // at most 24 bytes: "-2.2250738585072014e-308"
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, finite).ptr);
}

std::string json_number(double value) {
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value > 0 ? "1e309" : "-1e309";
  return shortest_decimal(value);
}

std::string jsonb_for_text(std::string_view text) {
  if (const auto number = real_affinity_number(text)) return json_number(*number);
  return frame::json_quoted(text);
}

}  // namespace vemra::storage::pg
