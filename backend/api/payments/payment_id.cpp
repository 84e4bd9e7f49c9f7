#include "payments/payment_id.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "frame/base/ascii.hpp"

namespace vemra::payments {

std::string payment_id_text(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10: RFC 9562
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(frame::hex_digit_char(bytes[i] >> 4));
    text.push_back(frame::hex_digit_char(bytes[i]));
  }
  return text;
}

Result<std::string, RandomSourceError> new_payment_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom blocks only until the kernel's pool is first initialised; a signal may interrupt it,
  // and a short count is taken as a reason to ask again for the rest.
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(RandomSourceError{std::string("getrandom: ") + std::strerror(errno)});
    }
    filled += static_cast<std::size_t>(got);
  }
  return payment_id_text(bytes);
}

}  // namespace vemra::payments
