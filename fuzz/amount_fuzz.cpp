// libFuzzer target for the amount syntax of the totalPrice cookie. Besides looking for crashes and
// undefined behaviour, it holds the parser to the C library's strtod in the C locale: whatever the
// parser accepts must be exactly what strtod makes of the text without its underscores, and a
// plain decimal whose value is finite must be accepted.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>

#include "payments/amount.hpp"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits [. digits] [(e|E) [+-] digits], with at least one digit before the exponent.
bool is_plain_decimal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

struct Reference {
  double value;
  bool whole_text_read;
};

Reference strtod_reference(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c_locale);
  return {value, !text.empty() && end == text.c_str() + text.size()};
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto amount = vemra::payments::parse_amount(text);

  std::string stripped;
  for (char c : text)
    if (c != '_') stripped.push_back(c);
  // strtod stops at a NUL byte, so texts holding one are checked for crashes only.
  if (stripped.find('\0') != std::string::npos) return 0;
  const Reference reference = strtod_reference(stripped);

  if (amount) {
    if (!reference.whole_text_read || !same_double(*amount, reference.value)) std::abort();
  } else if (is_plain_decimal(text) && std::isfinite(reference.value)) {
    std::abort();
  }
  return 0;
}
