/*
 * Compares, trims, checks and decodes HTTP text by fixed ASCII rules, so the process locale has no
 * say in the results. The three public trims differ just in the test they hand to trim_by, while
 * is_token and percent_decode build on the single-character functions. No state is kept between
 * calls.
 */
#include "frame/base/ascii.hpp"

namespace vemra::frame {

namespace {

// The result is a view into the caller's text and must not outlive it; text made up of spaces
// alone comes back empty.
template <class IsSpace>
std::string_view trim_by(std::string_view text, IsSpace is_space) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  return trim_by(text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trim_line_space(std::string_view text) {
  return trim_by(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string_view trim_white_space(std::string_view text) {
  return trim_by(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '|': case '~': case '`':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so i + 2 reaches the end and decoding
    // fails, while "%41" has size 3 and gives 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    // With the loop's own step this passes the whole escape, so a decoded percent sign is not
    // decoded again: "%2541" becomes "%41".
    i += 2;
  }
  return decoded;
}

}  // namespace vemra::frame
