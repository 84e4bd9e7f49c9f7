/*
 * Turns doubles into text and joins already formatted operands into one string. float_text picks
 * the notation, while the two joiners differ in where they put blanks and in whether a newline
 * ends the result.
 */
#include "frame/base/text_forms.hpp"

#include <charconv>
#include <cmath>

namespace vemra::frame {

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char digits[64];
  const auto sci = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
  const std::string_view scientific(digits, static_cast<std::size_t>(sci.ptr - digits));
  // to_chars writes no terminating NUL, so the exponent is read within the written digits only.
  std::string_view exponent_text = scientific.substr(scientific.find('e') + 1);
  // from_chars accepts a minus but no plus, so "+06" would fail to parse and leave the exponent at
  // 0.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // 123456.7 is 1.234567e+05 in scientific form, so its exponent 5 selects plain digits; 1234567.5
  // has exponent 6 and keeps the scientific text.
  if (exponent < -4 || exponent > 5) return std::string(scientific);
  char plain[64];
  const auto fixed = std::to_chars(plain, plain + sizeof plain, value, std::chars_format::fixed);
  return std::string(plain, fixed.ptr);
}

std::string join_as_line(std::initializer_list<Operand> ops) {
  std::string out;
  bool first = true;
  for (const Operand& op : ops) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(op.text);
  }
  out.push_back('\n');
  return out;
}

std::string join_as_text(std::initializer_list<Operand> ops) {
  std::string out;
  const Operand* previous = nullptr;
  for (const Operand& op : ops) {
    // The operands 1, 2, text "a" and 3 give "1 2a3".
    if (previous && !previous->is_text && !op.is_text) out.push_back(' ');
    out.append(op.text);
    previous = &op;
  }
  return out;
}

}  // namespace vemra::frame
