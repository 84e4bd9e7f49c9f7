#pragma once
// The amount of a payment as the front end leaves it in the totalPrice cookie.
#include <optional>
#include <string_view>

namespace vemra::payments {

// Reads the whole text as one number: an optional sign and a decimal or hexadecimal number
// ("0x" mantissa with a required "p" exponent), or inf / infinity (signed) or nan (unsigned), in
// any letter case. A single underscore may stand between two digits, or right after "0x". The
// result is the nearest double, ties to even; beyond the largest finite double is no number,
// while a value too small becomes zero or a subnormal. NaN and the infinities are numbers here.
std::optional<double> parse_amount(std::string_view text);

}  // namespace vemra::payments
