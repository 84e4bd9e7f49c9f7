/*
 * Parses a metrics page line by line into families with their samples, and looks values up in the
 * result. parse_exposition is a small state machine: a HELP line opens a family, its TYPE line
 * completes it, and the samples that follow go to the family opened last. The first broken rule
 * ends the parse with a message and no partial result. histogram then gathers the separate bucket,
 * sum and count samples of one label set from a parsed page.
 */
#include "support/exposition.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace vemra::testing {

namespace {

// A digit may not come first: p99 passes, 2xx does not. Label names go through the same test.
bool name_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return letter || (!first && c >= '0' && c <= '9');
}

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0)) return false;
  return true;
}

std::optional<double> number(const std::string& text) {
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so 12abc ends after 12 and is refused.
  // Empty text needs its own test, because there the end pointer equals the end of the string.
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// `{a="x",b="y"}` from `at` (just past the brace); leaves `at` past the closing brace.
bool read_labels(const std::string& line, std::size_t& at, std::map<std::string, std::string>& labels) {
  // For x_bucket{le="5"} 3 this starts at index 9, finds the equals sign at 11, reads 5 at 13 and
  // its closing quote at 14, and returns with `at` on the space at 16.
  while (at < line.size() && line[at] != '}') {
    const std::size_t equals = line.find('=', at);
    if (equals == std::string::npos) return false;
    const std::string name = line.substr(at, equals - at);
    if (!valid_name(name) || equals + 1 >= line.size() || line[equals + 1] != '"') return false;
    std::string value;
    std::size_t i = equals + 2;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\') {
        value.push_back(line[i]);
        continue;
      }
      // A backslash takes the next character with it, so an escaped quote does not end the value.
      // Only n, a backslash and a quote may follow one.
      if (++i >= line.size()) return false;
      if (line[i] == 'n') value.push_back('\n');
      else if (line[i] == '\\' || line[i] == '"') value.push_back(line[i]);
      else return false;
    }
    // Running off the line means the closing quote is missing; emplace fails when the label name
    // came before.
    if (i >= line.size() || !labels.emplace(name, value).second) return false;
    at = i + 1;
    if (at < line.size() && line[at] == ',') ++at;
  }
  if (at >= line.size()) return false;
  ++at;
  return true;
}

// A histogram x owns x_bucket, x_sum and x_count but not a bare x; a family of another type owns
// only its own name.
bool sample_belongs(const Family& family, const std::string& sample) {
  if (sample == family.name) return family.type != "histogram";
  if (family.type != "histogram") return false;
  for (const char* suffix : {"_bucket", "_sum", "_count"})
    if (sample == family.name + suffix) return true;
  return false;
}

}  // namespace

// The pointer leads into `families`, so it lasts only while the page lives and that vector is not
// changed.
const Family* Exposition::family(const std::string& name) const {
  for (const Family& f : families)
    if (f.name == name) return &f;
  return nullptr;
}

// The label sets must be equal, not merely overlap: asking without labels does not find a sample
// that has some.
std::optional<double> Exposition::value(const std::string& name, const std::map<std::string, std::string>& labels) const {
  for (const Family& f : families)
    for (const Sample& s : f.samples)
      if (s.name == name && s.labels == labels) return s.value;
  return std::nullopt;
}

std::optional<Exposition> parse_exposition(const std::string& page, ExpositionError& error) {
  Exposition out;
  std::istringstream lines(page);
  std::string line;
  int number_of_line = 0;
  auto refuse = [&](const std::string& why) {
    error.message = why + " (line " + std::to_string(number_of_line) + ": \"" + line + "\")";
    return std::nullopt;
  };
  // Checked on the whole page because getline returns an unfinished last line just like a finished
  // one. No line has been read yet, so the message is set without a line number.
  if (!page.empty() && page.back() != '\n') {
    error.message = "the page does not end with a line feed";
    return std::nullopt;
  }
  std::optional<std::string> help_for;  // a HELP line seen, its TYPE line still to come
  while (std::getline(lines, line)) {
    ++number_of_line;
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0) {
      // The prefix is 7 characters long. In "# HELP up Is it up" the next space is at 9, which
      // gives the name up and the rest as help. A line without that space is a name with empty
      // help.
      const std::size_t space = line.find(' ', 7);
      const std::string name = line.substr(7, space == std::string::npos ? std::string::npos : space - 7);
      if (!valid_name(name) || out.family(name)) return refuse("a HELP line for a bad or repeated name");
      out.families.push_back(Family{name, space == std::string::npos ? "" : line.substr(space + 1), "", {}});
      help_for = name;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::size_t space = line.find(' ', 7);
      if (space == std::string::npos) return refuse("a TYPE line without a type");
      const std::string name = line.substr(7, space - 7);
      const std::string type = line.substr(space + 1);
      // help_for is cleared once the type is stored, so a second TYPE line for the same family is
      // refused here too. While it is set, the family it names is the last in the list.
      if (!help_for || *help_for != name) return refuse("a TYPE line not right after its family's HELP line");
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
        return refuse("an unknown type");
      out.families.back().type = type;
      help_for.reset();
      continue;
    }
    if (line[0] == '#') continue;  // a comment
    if (help_for) return refuse("a sample between a HELP line and its TYPE line");
    std::size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    Sample sample;
    sample.name = line.substr(0, at);
    if (!valid_name(sample.name)) return refuse("a bad sample name");
    // `at` steps over the opening brace before the call and comes back past the closing one, where
    // the space before the value must be.
    if (at < line.size() && line[at] == '{' && !read_labels(line, ++at, sample.labels)) return refuse("bad labels");
    if (at >= line.size() || line[at] != ' ') return refuse("no value");
    const std::string rest = line.substr(at + 1);
    const auto value = number(rest.substr(0, rest.find(' ')));  // a timestamp may follow
    if (!value) return refuse("a value that is no number");
    sample.value = *value;
    if (out.families.empty() || !sample_belongs(out.families.back(), sample.name))
      return refuse("a sample outside its family");
    out.families.back().samples.push_back(std::move(sample));
  }
  // A HELP line still waiting at the end would leave a family without a type.
  if (help_for) {
    error.message = "the page ends after a HELP line";
    return std::nullopt;
  }
  return out;
}

std::optional<HistogramSample> histogram(const Exposition& page, const std::string& name,
                                         const std::map<std::string, std::string>& labels) {
  const Family* f = page.family(name);
  if (!f || f->type != "histogram") return std::nullopt;
  HistogramSample h;
  bool found_count = false;
  for (const Sample& s : f->samples) {
    if (s.name == name + "_bucket") {
      // The le label tells buckets of one histogram apart, so it is taken out of a copy before
      // comparing: with labels {a="x"}, a bucket {a="x",le="5"} matches and adds the bound 5. A
      // bucket with a missing or unreadable le gives up the whole lookup, even when it belongs to
      // another label set.
      auto own = s.labels;
      const auto le = own.find("le");
      if (le == own.end()) return std::nullopt;
      const auto bound = number(le->second);
      if (!bound) return std::nullopt;
      own.erase(le);
      if (own == labels) h.buckets.emplace_back(*bound, s.value);
    } else if (s.labels == labels && s.name == name + "_sum") {
      h.sum = s.value;
    } else if (s.labels == labels && s.name == name + "_count") {
      h.count = s.value;
      found_count = true;
    }
  }
  // A flag is needed because a count of 0 is a valid value. A missing sum or missing buckets do
  // not fail the lookup; they stay 0 and empty.
  if (!found_count) return std::nullopt;
  return h;
}

}  // namespace vemra::testing
