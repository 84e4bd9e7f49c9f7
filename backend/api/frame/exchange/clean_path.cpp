/*
 * Rebuilds a request path from its kept segments, which are views into `path` until they are
 * copied into the result.
 */
#include "frame/exchange/clean_path.hpp"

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
      // For "a/b//../c" this pops b, as the empty segment was never pushed, and the result is
      // "/a/c".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean;
  // The extra byte covers a path without a leading slash: "a" becomes "/a".
  clean.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    clean.push_back('/');
    clean.append(segment);
  }
  if (clean.empty()) return "/";
  if (path.ends_with('/')) clean.push_back('/');
  return clean;
}

}  // namespace vemra::frame
