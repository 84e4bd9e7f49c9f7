#include "payments/cookie_expiry.hpp"

#include <cstdio>
#include <ctime>

namespace vemra::payments {

std::string imf_fixdate(std::chrono::system_clock::time_point moment) {
  // English names whatever the process locale, so no strftime.
  static constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto seconds = std::chrono::floor<std::chrono::seconds>(moment);
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[utc.tm_wday], utc.tm_mday,
                month_names[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string uuid_cookie(std::string_view payment_id, std::chrono::system_clock::time_point now) {
  std::string value = "uuid=";
  value.append(payment_id);
  value.append("; Expires=");
  value.append(imf_fixdate(now + uuid_cookie_lifetime));
  return value;
}

}  // namespace vemra::payments
