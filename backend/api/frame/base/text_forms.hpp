#pragma once
// Text forms of the operands of console lines, console text and fatal log lines.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>


namespace vemra::frame {

struct Operand {
  std::string text;
  bool is_text;  // a plain text operand, as opposed to a number, an error or a cookie (exchange/cookies.hpp)
};

// Shortest decimal that reads back to the same double: plain notation for decimal exponents
// -4 to 5 (12.5, 0.0001, 123456.7), exponent notation otherwise (1e+06, 1.2345675e+06, 1e-05).
std::string float_text(double value);

// An error value is anything that carries a message text.
template <class E>
concept ErrorValue = requires(const E& e) {
  { e.message } -> std::convertible_to<std::string_view>;
};

inline Operand operand(std::string_view text) { return {std::string(text), true}; }
inline Operand operand(const char* text) { return {std::string(text), true}; }
inline Operand operand(const std::string& text) { return {text, true}; }
inline Operand operand(double value) { return {float_text(value), false}; }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
Operand operand(I value) {
  return {std::to_string(value), false};
}
template <ErrorValue E>
Operand operand(const E& error) {
  return {std::string(error.message), false};
}

// Console line rule: one blank between every two operands.
std::string join_as_line(std::initializer_list<Operand> ops);
// Console text rule: a blank only between two neighbours of which neither is text.
std::string join_as_text(std::initializer_list<Operand> ops);

}  // namespace vemra::frame
