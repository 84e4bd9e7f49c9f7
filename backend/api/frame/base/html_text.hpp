#pragma once
#include <string>
#include <string_view>

namespace vemra::frame {

// Escapes the five characters that HTML gives a meaning of their own, so text stays text.
std::string html_escaped(std::string_view text);

}  // namespace vemra::frame
