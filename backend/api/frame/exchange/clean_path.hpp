#pragma once
#include <string>
#include <string_view>

namespace vemra::frame {

// The clean form of a request path: "/" for an empty path, a leading "/", no runs of "/", no "."
// segments, each ".." removed with the segment before it; a trailing "/" is kept.
std::string clean_path(std::string_view path);

}  // namespace vemra::frame
