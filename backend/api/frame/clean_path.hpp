#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vemra::frame {

// The clean form of a request path: "/" for an empty path, a leading "/", no runs of "/", no "."
// segments, each ".." removed with the segment before it; a trailing "/" is kept.
std::string clean_path(std::string_view path);

// Percent-decodes a path. Fails on a malformed escape.
std::optional<std::string> percent_decode(std::string_view path);

}  // namespace vemra::frame
