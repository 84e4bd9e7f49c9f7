#include "storage/postgres/pg_conninfo.hpp"

#include <algorithm>

#include "frame/base/ascii.hpp"
#include "storage/postgres/pq_handles.hpp"

namespace vemra::storage::pg {

namespace {

constexpr std::string_view mask = "****";

// Where the password lies in the raw text: byte ranges [from, to).
struct Span {
  std::size_t from;
  std::size_t to;
};

// The two URI prefixes libpq recognises, in the letter case it requires.
constexpr std::string_view uri_prefixes[] = {"postgresql://", "postgres://"};

std::size_t uri_prefix_length(std::string_view text) {
  for (std::string_view prefix : uri_prefixes)
    if (text.starts_with(prefix)) return prefix.size();
  return 0;
}

// libpq's notion of a blank in key=value strings.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Percent-decoding as libpq applies it to query keywords. A malformed escape is kept as it stands,
// since libpq refuses such a string anyway.
std::string percent_decoded(std::string_view text) {
  return frame::percent_decode(text).value_or(std::string(text));
}

// A URI keeps its password after the first ':' of the user part, which libpq takes to end at the
// first '@' before any '/', and possibly as a `password` query parameter.
std::vector<Span> uri_password_spans(std::string_view text, std::size_t start) {
  std::vector<Span> spans;
  std::size_t end = start;
  while (end < text.size() && text[end] != '@' && text[end] != '/') ++end;
  std::size_t after_user = start;
  if (end < text.size() && text[end] == '@') {
    const std::size_t colon = text.find(':', start);
    if (colon < end && colon + 1 < end) spans.push_back({colon + 1, end});
    after_user = end + 1;
  }
  const std::size_t query = text.find('?', after_user);
  if (query == std::string_view::npos) return spans;
  std::size_t at = query + 1;
  while (at <= text.size()) {
    std::size_t next = text.find('&', at);
    if (next == std::string_view::npos) next = text.size();
    const std::string_view pair = text.substr(at, next - at);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && percent_decoded(pair.substr(0, equals)) == "password" &&
        equals + 1 < pair.size())
      spans.push_back({at + equals + 1, next});
    at = next + 1;
  }
  return spans;
}

// key=value pairs, scanned the way libpq's parser walks them: a value is a quoted string with
// backslash escapes, or runs to the next blank.
std::vector<Span> keyword_password_spans(std::string_view text) {
  std::vector<Span> spans;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skip_blanks = [&] {
    while (i < n && blank(text[i])) ++i;
  };
  for (;;) {
    skip_blanks();
    if (i >= n) break;
    const std::size_t key_from = i;
    while (i < n && text[i] != '=' && !blank(text[i])) ++i;
    const std::string_view key = text.substr(key_from, i - key_from);
    skip_blanks();
    if (i >= n || text[i] != '=') break;
    ++i;
    skip_blanks();
    const std::size_t value_from = i;
    if (i < n && text[i] == '\'') {
      ++i;
      while (i < n && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
      if (i < n) ++i;
    } else {
      while (i < n && !blank(text[i])) i += text[i] == '\\' ? 2 : 1;
    }
    i = std::min(i, n);
    if (key == "password" && i > value_from) spans.push_back({value_from, i});
  }
  return spans;
}

std::vector<Span> password_spans(std::string_view text) {
  if (const std::size_t prefix = uri_prefix_length(text)) return uri_password_spans(text, prefix);
  return keyword_password_spans(text);
}

// libpq quotes the offending piece of a string it refuses, and that piece may be (part of) the
// password: mask every quoted fragment.
std::string with_quoted_fragments_masked(std::string_view message) {
  std::string masked;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = message.find('"', at);
    const std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    masked.append(message.substr(at, open + 1 - at)).append(mask).append("\"");
    at = close + 1;
  }
  masked.append(message.substr(at));
  return masked;
}

}  // namespace

std::string Conninfo::value(std::string_view keyword) const {
  for (const auto& [key, value] : settings)
    if (key == keyword) return value;
  return {};
}

std::string masked_conninfo(std::string_view conninfo) {
  std::string masked(conninfo);
  const std::vector<Span> spans = password_spans(conninfo);
  for (auto span = spans.rbegin(); span != spans.rend(); ++span)
    masked.replace(span->from, span->to - span->from, mask);
  return masked;
}

std::string without_password(std::string message, std::string_view password) {
  if (password.empty()) return message;
  for (std::size_t at = message.find(password); at != std::string::npos; at = message.find(password, at + mask.size()))
    message.replace(at, password.size(), mask);
  return message;
}

PgResult<Conninfo> parse_conninfo(std::string_view conninfo) {
  char* raw_error = nullptr;
  ConninfoOptionsHandle options(PQconninfoParse(std::string(conninfo).c_str(), &raw_error));
  LibpqText error(raw_error);
  if (!options) {
    std::string reason = error ? without_line_end(error.get()) : "out of memory";
    if (!password_spans(conninfo).empty()) reason = with_quoted_fragments_masked(reason);
    return fail(PgError{std::move(reason), {}, false});
  }
  Conninfo parsed;
  for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
    if (!option->val) continue;
    parsed.settings.emplace_back(option->keyword, option->val);
    if (std::string_view(option->keyword) == "password") parsed.password = option->val;
  }
  return parsed;
}

}  // namespace vemra::storage::pg
