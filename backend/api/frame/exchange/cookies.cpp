/*
 * Reads cookies from the request's Cookie fields and formats them for printing. Both lookups pass
 * a callback to for_each_cookie, which does the splitting, quote removal and checks; the
 * callback's result says whether the walk goes on.
 */
#include "frame/exchange/cookies.hpp"

#include "frame/base/ascii.hpp"
#include "frame/exchange/exchange.hpp"

namespace vemra::frame {

namespace {

bool is_value_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b <= 0x7E && c != '"' && c != ';' && c != '\\';
}

// Walks every piece of every Cookie field; `visit` returns true to stop.
template <class Visit>
void for_each_cookie(const RequestFields& fields, std::string_view wanted, Visit visit) {
  for (const auto& [field_name, field_value] : fields) {
    if (!equals_ignoring_case(field_name, "Cookie")) continue;
    std::string_view rest = trim_line_space(field_value);
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      std::string_view piece = trim_line_space(rest.substr(0, semicolon));
      // The rest moves on before the first `continue`, so a skipped piece can't stall the loop.
      // "a=1; ;b" yields "a=1", an empty piece and "b".
      rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
      if (piece.empty()) continue;

      const std::size_t equals = piece.find('=');
      const std::string_view name = trim_line_space(piece.substr(0, equals));
      std::string_view value = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
      if (!is_token(name)) continue;
      if (!wanted.empty() && name != wanted) continue;
      bool quoted = false;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        // The flag outlives the quotes so that printed() can put them back: x="1" is stored as 1
        // and still prints as x="1".
        quoted = true;
      }
      bool valid = true;
      // Checked once the outer quotes are off, since a double quote fails is_value_byte. One left
      // inside drops the whole cookie.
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
  if (value.empty()) return out;
  const bool needs_quotes = quoted || value.find_first_of(" ,") != std::string::npos;
  if (needs_quotes) out.push_back('"');
  out.append(value);
  if (needs_quotes) out.push_back('"');
  return out;
}

std::optional<Cookie> find_cookie(const RequestFields& fields, std::string_view name) {
  std::optional<Cookie> found;
  if (name.empty()) return found;
  for_each_cookie(fields, name, [&](Cookie&& c) {
    // Later duplicates are never looked at, while an earlier one with an invalid value was skipped
    // before reaching this callback.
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
