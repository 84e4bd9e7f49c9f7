/*
 * Parses Cookie header fields into Cookie values and prints them back. find_cookie and
 * list_cookies share one walk, for_each_cookie, and differ in the name they ask for and in whether
 * their callback stops it. Pieces that break the rules are skipped, so one bad cookie doesn't hide
 * the others.
 */
#include "frame/cookies.hpp"

#include "frame/exchange.hpp"

namespace vemra::frame {

namespace {

bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trim_byte(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_byte(s.back())) s.remove_suffix(1);
  return s;
}

bool is_token_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '|': case '~': case '`':
      return true;
    default:
      return false;
  }
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_token_byte(c)) return false;
  return true;
}

bool is_value_byte(char c) {
  // The cast makes bytes from 0x80 up compare above 0x7E even where char is signed.
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b <= 0x7E && c != '"' && c != ';' && c != '\\';
}

// Walks every piece of every Cookie field; `visit` returns true to stop.
template <class Visit>
void for_each_cookie(const RequestFields& fields, std::string_view wanted, Visit visit) {
  for (const auto& [field_name, field_value] : fields.items()) {
    if (!field_names_equal(field_name, "Cookie")) continue;
    std::string_view rest = trim(field_value);
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      std::string_view piece = trim(rest.substr(0, semicolon));
      rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
      if (piece.empty()) continue;

      const std::size_t equals = piece.find('=');
      const std::string_view name = trim(piece.substr(0, equals));
      // A piece without "=" is a cookie with an empty value. Blanks right after the "=" stay part
      // of a non-empty value.
      std::string_view value = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
      if (!is_valid_name(name)) continue;
      // An empty wanted name matches every cookie, which list_cookies relies on. Cookie names
      // compare with case, unlike the field name above.
      if (!wanted.empty() && name != wanted) continue;
      bool quoted = false;
      // The size check keeps a lone quote from counting as both ends; it stays in the value and
      // then fails is_value_byte.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        quoted = true;
      }
      bool valid = true;
      for (char c : value)
        if (!is_value_byte(c)) { valid = false; break; }
      if (!valid) continue;
      if (visit(Cookie{std::string(name), std::string(value), quoted})) return;
    }
  }
}

}  // namespace

std::string Cookie::printed() const {
  std::string out = name;
  out.push_back('=');
  // An empty value prints without quotes even when it arrived as a="", giving a= instead.
  if (value.empty()) return out;
  const bool needs_quotes = quoted || value.find_first_of(" ,") != std::string::npos;
  if (needs_quotes) out.push_back('"');
  out.append(value);
  if (needs_quotes) out.push_back('"');
  return out;
}

std::optional<Cookie> find_cookie(const RequestFields& fields, std::string_view name) {
  std::optional<Cookie> found;
  // Without this return an empty name would reach the walk as its match-all value and find the
  // first cookie of whatever name.
  if (name.empty()) return found;
  for_each_cookie(fields, name, [&](Cookie&& c) {
    found = std::move(c);
    return true;
  });
  return found;
}

std::vector<Cookie> list_cookies(const RequestFields& fields) {
  std::vector<Cookie> cookies;
  for_each_cookie(fields, {}, [&](Cookie&& c) {
    cookies.push_back(std::move(c));
    return false;
  });
  return cookies;
}

}  // namespace vemra::frame
