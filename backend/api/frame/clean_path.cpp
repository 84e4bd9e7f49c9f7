/*
 * Normalises a request path with a stack of segments and, separately, decodes percent escapes.
 * Neither function calls the other, so the caller decides the order: a "%2F" decoded first becomes
 * a slash that clean_path then splits on.
 */
#include "frame/clean_path.hpp"

#include <vector>

namespace vemra::frame {

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a" and the result
      // can't climb above the root.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    clean.push_back('/');
    clean.append(segment);
  }
  if (clean.empty()) return "/";
  if (path.ends_with('/')) clean.push_back('/');
  return clean;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    // Both digits must lie inside the path: "%4" has size 2, and 0 + 2 >= 2 fails it.
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = hex_value(path[i + 1]);
    const int low = hex_value(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

}  // namespace vemra::frame
