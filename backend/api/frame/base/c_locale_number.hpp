#pragma once
// Decimal and hexadecimal numbers read the way C writes them, whatever locale the process runs in.
#include <string>

namespace vemra::frame {

// strtod in the C locale: the decimal point is always '.'. Correctly rounded; HUGE_VAL past the
// double range, zero or a subnormal below it. The caller has checked the syntax.
double c_locale_strtod(const std::string& number);

}  // namespace vemra::frame
