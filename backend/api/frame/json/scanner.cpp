/*
 * Walks JSON text byte by byte through a state machine whose whole position lives in the scanner's
 * fields, so a value may be cut between pieces at any byte, even inside an escape or a number.
 * Containers push their opening bracket on a stack, and each finished value is reported to one
 * place, which either completes the scan or returns to the enclosing container. A number has no
 * closing byte of its own, so once the last piece has been scanned, the separate end-of-input call
 * must decide whether a trailing one is complete.
 */
#include "frame/json/scanner.hpp"

#include <array>

namespace vemra::json::detail {

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_escape_letter(unsigned char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

// Bytes that end the plain run of a string: its end, an escape, or a control byte that must not appear raw.
constexpr std::array<bool, 256> string_stops = [] {
  std::array<bool, 256> stops{};
  // Bytes from 0x80 up are not stops, so strings pass here without a check of their UTF-8.
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  stops['"'] = stops['\\'] = true;
  return stops;
}();

}  // namespace

void Scanner::fail(std::string_view what, std::size_t offset) {
  // The offset counts within the current piece; adding the earlier pieces makes it a position in
  // the whole input. After a 10-byte piece, offset 3 is reported as byte 13.
  status_ = Status::failed;
  error_ = std::string(what) + " at byte " + std::to_string(scanned_before_ + offset);
}

bool Scanner::open(char container) {
  // Refuses before pushing, so the stack still holds exactly max_depth entries, which scan() uses
  // to choose the error text.
  if (open_containers_.size() == max_depth) return false;
  open_containers_.push_back(container);
  state_ = container == '{' ? State::first_in_object : State::first_in_array;
  return true;
}

void Scanner::close() {
  // The caller has already matched the bracket. Popping first lets the closed container count as a
  // finished value of its parent.
  open_containers_.pop_back();
  value_ended();
}

void Scanner::value_ended() {
  if (open_containers_.empty())
    status_ = Status::complete;
  else
    state_ = State::after_value;
}

// Takes the first byte of a value; false when no value starts with it.
bool Scanner::begin_value(unsigned char c) {
  started_ = true;
  switch (c) {
    case '{':
    case '[':
      return open(static_cast<char>(c));
    case '"':
      // A key read earlier leaves this flag set; without the reset, a string value would be
      // followed by a search for ':'.
      string_is_key_ = false;
      state_ = State::in_string;
      return true;
    case '-':
      state_ = State::number_minus;
      return true;
    case '0':
      state_ = State::number_zero;
      return true;
    case 't':
      // The first letter is consumed by the caller. The pointer refers to a string literal, so it
      // stays valid when the word continues in a later piece.
      literal_rest_ = "rue";
      state_ = State::in_literal;
      return true;
    case 'f':
      literal_rest_ = "alse";
      state_ = State::in_literal;
      return true;
    case 'n':
      literal_rest_ = "ull";
      state_ = State::in_literal;
      return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::number_integer;
        return true;
      }
      return false;
  }
}

std::size_t Scanner::scan(std::string_view bytes) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* p = begin;
  const auto offset = [&] { return static_cast<std::size_t>(p - begin); };

  // In the switch, `break` consumes the byte through the `++p` below, while `continue` leaves it
  // unconsumed, either for the new state to examine or because scanning stops.
  while (p < end && status_ == Status::more) {
    const unsigned char c = *p;
    switch (state_) {
      case State::before_value:
        if (is_blank(c)) break;
        if (!begin_value(c)) {
          static const std::string too_deep = "nesting deeper than " + std::to_string(max_depth) + " levels";
          fail(open_containers_.size() == max_depth && (c == '{' || c == '[') ? std::string_view(too_deep)
                                                                              : std::string_view("expected a value"),
               offset());
          continue;
        }
        break;
      case State::first_in_array:
        if (is_blank(c)) break;
        if (c == ']') {
          close();
          break;
        }
        state_ = State::before_value;
        continue;  // the same byte must begin a value
      case State::first_in_object:
        if (is_blank(c)) break;
        if (c == '}') {
          close();
          break;
        }
        state_ = State::before_key;
        continue;
      case State::before_key:
        if (is_blank(c)) break;
        if (c != '"') {
          fail("expected a key", offset());
          continue;
        }
        string_is_key_ = true;
        state_ = State::in_string;
        break;
      case State::before_colon:
        if (is_blank(c)) break;
        if (c != ':') {
          fail("expected ':'", offset());
          continue;
        }
        state_ = State::before_value;
        break;
      case State::after_value: {
        if (is_blank(c)) break;
        // The stack cannot be empty here: value_ended() enters this state only while a container
        // is open.
        const char container = open_containers_.back();
        if (c == ',') {
          // Neither target state accepts a closer, so a trailing comma as in `[1,]` is refused.
          state_ = container == '{' ? State::before_key : State::before_value;
        } else if ((c == '}' && container == '{') || (c == ']' && container == '[')) {
          close();
        } else {
          fail("expected ',' or the end of the container", offset());
          continue;
        }
        break;
      }
      case State::in_string:
        while (p < end && !string_stops[*p]) ++p;
        // The piece ran out inside the string. The state stays, and skipping `++p` keeps the
        // pointer from passing the end.
        if (p == end) continue;
        if (*p == '"') {
          if (string_is_key_)
            state_ = State::before_colon;
          else
            value_ended();
        } else if (*p == '\\') {
          state_ = State::in_escape;
        } else {
          fail("control byte inside a string", offset());
          continue;
        }
        break;
      case State::in_escape:
        if (c == 'u') {
          // The countdown is a field because the four digits may be split between pieces.
          // Surrogate pairing is not checked here.
          hex_left_ = 4;
          state_ = State::in_hex;
        } else if (is_escape_letter(c)) {
          state_ = State::in_string;
        } else {
          fail("invalid escape", offset());
          continue;
        }
        break;
      case State::in_hex:
        if (!is_hex(c)) {
          fail("invalid \\u escape", offset());
          continue;
        }
        if (--hex_left_ == 0) state_ = State::in_string;
        break;
      case State::number_minus:
        if (c == '0') {
          state_ = State::number_zero;
        } else if (is_digit(c)) {
          state_ = State::number_integer;
        } else {
          fail("expected a digit", offset());
          continue;
        }
        break;
      case State::number_zero:
        if (is_digit(c)) {
          fail("leading zero in a number", offset());
          continue;
        }
        [[fallthrough]];
      case State::number_integer:
        while (p < end && is_digit(*p)) ++p;
        // The next piece may bring more digits: "12" then "3" is the single number 123.
        if (p == end) continue;
        if (*p == '.') {
          state_ = State::number_point;
        } else if (*p == 'e' || *p == 'E') {
          state_ = State::number_exponent;
        } else {
          // In `[12,` the comma is examined again as the byte after a value; at the top level it
          // stays outside the returned count.
          value_ended();  // the byte after the number is not part of it
          continue;
        }
        break;
      case State::number_point:
        if (!is_digit(c)) {
          fail("expected a digit after '.'", offset());
          continue;
        }
        state_ = State::number_fraction;
        break;
      case State::number_fraction:
        while (p < end && is_digit(*p)) ++p;
        if (p == end) continue;
        if (*p == 'e' || *p == 'E') {
          state_ = State::number_exponent;
        } else {
          value_ended();
          continue;
        }
        break;
      case State::number_exponent:
        if (c == '+' || c == '-') {
          state_ = State::number_exponent_sign;
          break;
        }
        // The sign is optional but a digit is not, so `1e5` and `1e+5` pass while `1e+` needs more
        // input.
        [[fallthrough]];
      case State::number_exponent_sign:
        if (!is_digit(c)) {
          fail("expected a digit in the exponent", offset());
          continue;
        }
        state_ = State::number_exponent_digits;
        break;
      case State::number_exponent_digits:
        while (p < end && is_digit(*p)) ++p;
        if (p == end) continue;
        value_ended();
        continue;
      case State::in_literal:
        // Only the letters of the word are compared. A top-level `truex` completes after `true`,
        // leaving the `x` to the caller.
        if (c != static_cast<unsigned char>(*literal_rest_)) {
          fail("invalid literal", offset());
          continue;
        }
        if (*++literal_rest_ == '\0') value_ended();
        break;
    }
    ++p;
  }
  // Added only after the loop, since fail() inside it adds the piece's own offset to the earlier
  // total.
  scanned_before_ += offset();
  return offset();
}

void Scanner::finish() {
  if (status_ != Status::more) return;
  // These are the states in which the digits so far form a whole number. `12` completes, but `1.`
  // and `-` do not, nor does `[12`, whose array is still open.
  const bool number_may_end = state_ == State::number_zero || state_ == State::number_integer ||
                              state_ == State::number_fraction || state_ == State::number_exponent_digits;
  if (number_may_end && open_containers_.empty()) {
    status_ = Status::complete;
    return;
  }
  // Offset 0 is right because scan() has already added every consumed byte to the total.
  fail(started_ ? "input ends inside the value" : "input ends before a value", 0);
}

}  // namespace vemra::json::detail
