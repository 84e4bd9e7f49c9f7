/*
 * Builds percent-encoded text byte by byte: a space becomes %20, and a UTF-8 letter of two bytes
 * becomes two escapes.
 */
#include "page_text.hpp"

#include "frame/base/ascii.hpp"

namespace vemra::payment_service {

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                 b == '.' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      frame::append_percent_escape(out, c);
    }
  }
  return out;
}

}  // namespace vemra::payment_service
