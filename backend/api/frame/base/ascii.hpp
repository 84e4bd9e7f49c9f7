#pragma once
// The few ASCII rules of HTTP text that several places need: blanks around values, letter case in
// names, token characters, hexadecimal digits and percent-escapes.
#include <optional>
#include <string>
#include <string_view>

namespace vemra::frame {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal when ASCII letter case is disregarded (field names, codings, words like "inf").
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Blanks and tabs only: optional white space around a field value.
std::string_view trim_blanks(std::string_view text);
// Blanks, tabs, carriage returns and line feeds.
std::string_view trim_line_space(std::string_view text);
// Every ASCII white-space character (also vertical tab and form feed).
std::string_view trim_white_space(std::string_view text);

// The characters of a token: letters, digits and ! # $ % & ' * + - . ^ _ | ~ and the grave accent.
bool is_token_char(char c);
// A non-empty run of token characters.
bool is_token(std::string_view text);

inline bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// 0 to 15 for a hexadecimal digit in either case; -1 for any other character.
int hex_digit_value(char c);
// The lower-case hexadecimal digit of `value`'s low four bits.
inline char hex_digit_char(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// Appends "%XX" for the byte, with upper-case digits as RFC 3986 recommends.
inline void append_percent_escape(std::string& out, char byte) {
  const auto value = static_cast<unsigned char>(byte);
  out.push_back('%');
  out.push_back(ascii_upper(hex_digit_char(value >> 4)));
  out.push_back(ascii_upper(hex_digit_char(value)));
}

// Decodes every %XX escape. Fails on a malformed escape ("%", "%4", "%zz").
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vemra::frame
