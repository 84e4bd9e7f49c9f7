/*
 * Parses numbers with strtod_l against a "C" locale object that is created on first use and then
 * kept.
 */
#include "frame/base/c_locale_number.hpp"

#include <locale.h>
#include <stdlib.h>

namespace vemra::frame {

double c_locale_strtod(const std::string& number) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(number.c_str(), nullptr, c_locale);
}

}  // namespace vemra::frame
