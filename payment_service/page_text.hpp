#pragma once
// Text helpers of the payment pages.
#include <optional>
#include <string>
#include <string_view>

namespace vemra::payment_service {

// Percent-encodes every byte but letters, digits and - . _ ~ (safe in a path segment).
std::string percent_encoded(std::string_view text);

}  // namespace vemra::payment_service
