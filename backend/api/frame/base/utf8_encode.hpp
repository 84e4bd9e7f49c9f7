#pragma once
// A code point written as UTF-8, for the readers that turn \uXXXX escapes back into text.
#include <string>

namespace vemra::frame {

// Appends the one to four bytes of `code_point` (at most U+10FFFF; a lone surrogate is written as
// its three bytes, as JSON readers commonly do).
void append_utf8(std::string& out, unsigned code_point);

}  // namespace vemra::frame
