/*
 * Turns text into JSON string literals: json_quoted copies plain bytes and hands the others to
 * json_escape.
 */
#include "frame/base/json_escape.hpp"

#include "frame/base/ascii.hpp"

namespace vemra::frame {

std::string_view json_escape(char c, char (&buffer)[6]) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: {
      const auto byte = static_cast<unsigned char>(c);
      buffer[0] = '\\';
      buffer[1] = 'u';
      buffer[2] = '0';
      buffer[3] = '0';
      // Byte 0x1f yields 1 from its high four bits and f from its low four, so the escape ends in
      // 001f.
      buffer[4] = hex_digit_char(byte >> 4);
      buffer[5] = hex_digit_char(byte & 0xF);
      return {buffer, 6};
    }
  }
}

std::string json_quoted(std::string_view text) {
  std::string json = "\"";
  for (const char c : text) {
    if (!json_requires_escape(c)) {
      json.push_back(c);
      continue;
    }
    // The returned view may point into this buffer, so it is appended before the buffer goes out
    // of scope.
    char buffer[6];
    json.append(json_escape(c, buffer));
  }
  json.push_back('"');
  return json;
}

}  // namespace vemra::frame
