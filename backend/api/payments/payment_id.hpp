#pragma once
// Payment identifiers: random version 4 UUIDs in their 36-character lower-case text form.
#include <array>
#include <cstdint>
#include <string>

#include "frame/base/result.hpp"

namespace vemra::payments {

struct RandomSourceError {
  std::string message;  // the operating system's reason, for the log only
};

// 16 fresh bytes from the operating system's random source for every identifier; nothing is read
// ahead or kept between calls.
Result<std::string, RandomSourceError> new_payment_id();

// The text form of 16 bytes with the version (4) and variant (10) bits set.
std::string payment_id_text(std::array<std::uint8_t, 16> bytes);

}  // namespace vemra::payments
