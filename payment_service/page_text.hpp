#pragma once
// Text helpers of the payment pages.
#include <optional>
#include <string>
#include <string_view>

namespace vemra::payment_service {

// Escapes the five characters that HTML gives a meaning of their own.
std::string html_escaped(std::string_view text);
// Percent-encodes every byte but letters, digits and - . _ ~ (safe in a path segment).
std::string percent_encoded(std::string_view text);
// Undoes percent_encoded; nothing when an escape is broken.
std::optional<std::string> percent_decoded(std::string_view text);

}  // namespace vemra::payment_service
