#pragma once
// Checks the syntax of the first JSON value of a text that may arrive in pieces of any size. Open objects and
// arrays are kept on an explicit stack, so deep nesting costs memory, never call stack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vemra::json::detail {

// Deeper nesting is refused as a syntax error; it bounds the container stack as well.
constexpr std::size_t max_depth = 10000;

class Scanner {
 public:
  enum class Status : std::uint8_t { more, complete, failed };

  // Scans `bytes` up to the end of the first value and returns how many of them belong to it (blanks before the
  // value included). Bytes after the value are left alone; once the status is not `more`, nothing is scanned.
  std::size_t scan(std::string_view bytes);
  // The input has ended: a number at the top level ends with it, anything else still open is an error.
  void finish();

  Status status() const { return status_; }
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    before_value,     // top level, after ':' and after ',' in an array
    first_in_array,   // after '[': a value or ']'
    first_in_object,  // after '{': a key or '}'
    before_key,       // after ',' in an object
    before_colon,
    after_value,  // inside a container: ',' or its closer
    in_string,
    in_escape,
    in_hex,
    number_minus,
    number_zero,
    number_integer,
    number_point,
    number_fraction,
    number_exponent,
    number_exponent_sign,
    number_exponent_digits,
    in_literal,
  };

  bool begin_value(unsigned char c);
  bool open(char container);
  void close();
  void value_ended();
  void fail(std::string_view what, std::size_t offset);

  State state_ = State::before_value;
  Status status_ = Status::more;
  bool string_is_key_ = false;
  bool started_ = false;
  std::uint8_t hex_left_ = 0;
  const char* literal_rest_ = nullptr;
  std::string open_containers_;  // '{' or '[' per level
  std::size_t scanned_before_ = 0;  // bytes of earlier pieces, for error offsets
  std::string error_;
};

}  // namespace vemra::json::detail
