#include "storage/postgres/pg_limits.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "frame/base/ascii.hpp"

namespace vemra::storage::pg {

namespace {

struct SessionLimit {
  std::string_view name;
  std::chrono::milliseconds limit;
};

constexpr SessionLimit session_limits[] = {{"lock_timeout", lock_timeout}, {"statement_timeout", statement_timeout}};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words of `options` as the server splits them: at blanks, a backslash making the next
// character part of the word.
std::vector<std::string> option_words(std::string_view options) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < options.size()) {
    while (i < options.size() && blank(options[i])) ++i;
    if (i >= options.size()) break;
    std::string word;
    bool escaped = false;
    for (; i < options.size(); ++i) {
      const char c = options[i];
      if (blank(c) && !escaped) break;
      if (!escaped && c == '\\') {
        escaped = true;
        continue;
      }
      escaped = false;
      word += c;
    }
    words.push_back(std::move(word));
  }
  return words;
}

// The `name=value` settings among the words: `-c name=value`, `-cname=value`, `--name=value`.
std::vector<std::string> settings_in(const std::vector<std::string>& words) {
  std::vector<std::string> settings;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "-c" && i + 1 < words.size()) settings.push_back(words[++i]);
    else if (word.starts_with("--")) settings.push_back(word.substr(2));
    else if (word.starts_with("-c") && word.size() > 2) settings.push_back(word.substr(2));
  }
  return settings;
}

// A setting's name as the server compares it: letter case aside, with '-' read as '_'.
std::string normalized_name(std::string_view name) {
  std::string normal;
  for (char c : name) normal += c == '-' ? '_' : frame::ascii_lower(c);
  return normal;
}

// A time setting's value in milliseconds, read as the server reads one whose unit is the
// millisecond: a number (decimal, or 0x hexadecimal and 0 octal as C reads integers, or with a
// fraction or an exponent), then optionally one of its units; blanks around either.
std::optional<double> milliseconds_in(const std::string& value) {
  const char* start = value.c_str();
  char* end = nullptr;
  errno = 0;
  double number = static_cast<double>(std::strtol(start, &end, 0));
  if (end == start || errno == ERANGE) return std::nullopt;
  if (*end == '.' || *end == 'e' || *end == 'E') {
    number = std::strtod(start, &end);
    if (errno == ERANGE || !std::isfinite(number)) return std::nullopt;
  }
  std::string_view rest(end);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  if (rest.empty() || rest == "ms") return number;
  constexpr std::pair<std::string_view, double> units[] = {
      {"us", 0.001}, {"s", 1000.0}, {"min", 60'000.0}, {"h", 3'600'000.0}, {"d", 86'400'000.0}};
  for (const auto& [unit, factor] : units)
    if (rest == unit) return number * factor;
  return std::nullopt;
}

}  // namespace

std::string with_session_limits(std::string_view given_options) {
  std::string options;
  for (const SessionLimit& setting : session_limits) {
    if (!options.empty()) options += ' ';
    options += "-c " + std::string(setting.name) + "=" + std::to_string(setting.limit.count());
  }
  if (!given_options.empty()) options.append(" ").append(given_options);
  return options;
}

PgResult<void> check_session_limits(const Conninfo& conninfo) {
  for (const std::string& setting : settings_in(option_words(conninfo.value("options")))) {
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = normalized_name(setting.substr(0, equals));
    for (const SessionLimit& limit : session_limits) {
      if (name != limit.name) continue;
      const std::string value = setting.substr(equals + 1);
      const std::string ours = std::to_string(limit.limit.count()) + " ms";
      const auto given = milliseconds_in(value);
      // The server rounds to whole milliseconds; 0 turns the limit off.
      const std::optional<double> rounded = given ? std::optional(std::rint(*given)) : std::nullopt;
      if (!rounded || *rounded < 0) return fail(PgError{"options: " + name + "=" + value + " is not a time", {}, false});
      if (*rounded == 0 || *rounded > static_cast<double>(limit.limit.count()))
        return fail(PgError{"options: " + name + "=" + value + (*rounded == 0 ? " turns off" : " is longer than") +
                                " this system's limit of " + ours +
                                ": a balancer in front could give up on a request still waiting",
                            {}, false});
    }
  }
  return PgResult<void>{};
}

}  // namespace vemra::storage::pg
