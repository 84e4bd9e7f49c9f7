#include "payments/amount.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "frame/base/ascii.hpp"
#include "frame/base/c_locale_number.hpp"

namespace vemra::payments {
namespace {

bool is_hex_digit(char c) { return frame::hex_digit_value(c) >= 0; }

// Walks the number's grammar once, copying it without its underscores, so that the conversion
// below sees plain digits only.
class NumberScanner {
 public:
  explicit NumberScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  bool take(char c) {
    if (peek() != c) return false;
    clean_.push_back(c);
    ++pos_;
    return true;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }

  // A run of digits of one kind; an underscore counts only between two of them, or before the
  // first when `after_prefix` (right behind "0x"). Gives the number of digits taken.
  std::size_t digits(bool (*is_digit)(char), bool after_prefix = false) {
    std::size_t count = 0;
    for (;;) {
      char c = peek();
      if (is_digit(c)) {
        clean_.push_back(c);
        ++pos_;
        ++count;
      } else if (c == '_' && (count > 0 || after_prefix) && is_digit(peek(1))) {
        ++pos_;  // the next round takes the digit behind it
      } else {
        return count;
      }
    }
  }

  const std::string& clean() const { return clean_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string clean_;
};

// An optional sign, then a sign-less exponent part "e12" / "p-3" behind the mantissa.
bool exponent(NumberScanner& s, char lower, char upper) {
  if (!s.take_either(lower, upper)) return false;
  s.take_either('+', '-');
  return s.digits(frame::is_decimal_digit) > 0;
}

struct CleanNumber {
  std::string magnitude;  // without sign, underscores or "0x"
  bool hex = false;
};

std::optional<CleanNumber> scan_number(std::string_view text) {
  NumberScanner s(text);
  CleanNumber out;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    out.hex = true;
    s.take('0');
    s.take_either('x', 'X');
    std::size_t count = s.digits(is_hex_digit, true);
    if (s.take('.')) count += s.digits(is_hex_digit);
    // The binary exponent is what makes a hexadecimal number a floating-point one: it is required.
    if (count == 0 || !exponent(s, 'p', 'P')) return std::nullopt;
  } else {
    std::size_t count = s.digits(frame::is_decimal_digit);
    if (s.take('.')) count += s.digits(frame::is_decimal_digit);
    if (count == 0) return std::nullopt;
    if ((s.peek() == 'e' || s.peek() == 'E') && !exponent(s, 'e', 'E')) return std::nullopt;
  }
  if (!s.at_end()) return std::nullopt;
  out.magnitude = out.hex ? s.clean().substr(2) : s.clean();
  return out;
}

// Only reached when from_chars reports the value out of range, which it does for overflow and
// for underflow to zero alike; strtod in the C locale tells them apart.
std::optional<double> out_of_range_value(const CleanNumber& n) {
  const double value = frame::c_locale_strtod(n.hex ? "0x" + n.magnitude : n.magnitude);
  if (std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_amount(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (frame::equals_ignoring_case(rest, "inf") || frame::equals_ignoring_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (frame::equals_ignoring_case(rest, "nan")) {
    if (rest.size() != text.size()) return std::nullopt;  // NaN takes no sign
    return std::numeric_limits<double>::quiet_NaN();
  }

  std::optional<CleanNumber> number = scan_number(rest);
  if (!number) return std::nullopt;
  const std::string& digits = number->magnitude;
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                   number->hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    std::optional<double> tiny = out_of_range_value(*number);
    if (!tiny) return std::nullopt;
    value = *tiny;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace vemra::payments
