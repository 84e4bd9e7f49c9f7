#include "storage/postgres/placeholders.hpp"

#include <mutex>
#include <unordered_map>

namespace vemra::storage::pg {

namespace {

// The project's statements are a fixed handful of constants; the bound keeps a caller that builds
// texts at run time from growing the cache without end (such texts are translated each time).
constexpr std::size_t max_cached_statements = 1024;

bool identifier_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         u >= 0x80;
}

// The end of a literal opened at `at` by `quote` ('...' or "..."), where a doubled quote stands for
// itself and, in an E'...' string, a backslash escapes the next byte. Unterminated: the end of text.
std::size_t end_of_quoted(std::string_view sql, std::size_t at, char quote, bool backslash_escapes) {
  std::size_t i = at + 1;
  while (i < sql.size()) {
    if (backslash_escapes && sql[i] == '\\') {
      i += 2;
    } else if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return sql.size();
}

// /* ... */ nests in PostgreSQL.
std::size_t end_of_block_comment(std::string_view sql, std::size_t at) {
  int depth = 0;
  std::size_t i = at;
  while (i < sql.size()) {
    if (sql.compare(i, 2, "/*") == 0) {
      ++depth;
      i += 2;
    } else if (sql.compare(i, 2, "*/") == 0) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return sql.size();
}

// The tag of a dollar quote opening at `at` ($$ or $name$), or empty when `$` opens none there
// (as in $1, or a `$` inside an identifier).
std::string_view dollar_tag(std::string_view sql, std::size_t at) {
  if (at > 0 && identifier_byte(sql[at - 1])) return {};
  std::size_t i = at + 1;
  if (i < sql.size() && sql[i] >= '0' && sql[i] <= '9') return {};
  while (i < sql.size() && sql[i] != '$' && identifier_byte(sql[i])) ++i;
  if (i >= sql.size() || sql[i] != '$') return {};
  return sql.substr(at, i + 1 - at);
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

NumberedStatement number_placeholders(std::string_view sql) {
  NumberedStatement statement;
  statement.text = std::string(sql);
  std::string& out = statement.numbered;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    std::size_t end = i + 1;
    if (c == '?') {
      out += '$';
      out += std::to_string(++statement.parameters);
      ++i;
      continue;
    }
    if (c == '\'') {
      const bool escape_string = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                                 (i < 2 || !identifier_byte(sql[i - 2]));
      end = end_of_quoted(sql, i, '\'', escape_string);
    } else if (c == '"') {
      end = end_of_quoted(sql, i, '"', false);
    } else if (sql.compare(i, 2, "--") == 0) {
      end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end;
    } else if (sql.compare(i, 2, "/*") == 0) {
      end = end_of_block_comment(sql, i);
    } else if (c == '$') {
      if (const std::string_view tag = dollar_tag(sql, i); !tag.empty()) {
        const std::size_t close = sql.find(tag, i + tag.size());
        end = close == std::string_view::npos ? sql.size() : close + tag.size();
      }
    }
    out.append(sql.substr(i, end - i));
    i = end;
  }
  return statement;
}

std::shared_ptr<const NumberedStatement> numbered_statement(std::string_view sql) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<const NumberedStatement>, TextHash, std::equal_to<>> cache;
  {
    std::lock_guard guard(lock);
    if (auto found = cache.find(sql); found != cache.end()) return found->second;
  }
  auto statement = std::make_shared<const NumberedStatement>(number_placeholders(sql));
  std::lock_guard guard(lock);
  if (cache.size() < max_cached_statements) cache.emplace(statement->text, statement);
  return statement;
}

}  // namespace vemra::storage::pg
