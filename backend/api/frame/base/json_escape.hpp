#pragma once
// The escapes every JSON string needs: the quotation mark, the backslash and the control bytes.
// The reply writer adds rules of its own on top (for HTML and invalid UTF-8); text handed to a
// database as JSON needs these alone.
#include <string>
#include <string_view>

namespace vemra::frame {

// Whether JSON requires `c` to be escaped inside a string.
inline bool json_requires_escape(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || c == '"' || c == '\\';
}

// The escape of one ASCII byte, in its short form where JSON has one (\n, \") and as \u00XX
// otherwise; written into `buffer` where it needs it.
std::string_view json_escape(char c, char (&buffer)[6]);

// `text` as a JSON string: quotes around, the required escapes inside, every other byte as it is.
std::string json_quoted(std::string_view text);

}  // namespace vemra::frame
