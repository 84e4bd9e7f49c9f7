/*
 * Formats HTTP dates in GMT and keeps the latest one per thread, so repeated calls within a second
 * skip the formatting.
 */
#include "frame/base/http_date.hpp"

#include <cstdio>

namespace vemra::frame {

std::string http_date(std::time_t when) {
  // Fixed English names, because those of strftime would follow the process locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                              utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                              utc.tm_sec);
  return std::string(text, static_cast<std::size_t>(n));
}

// The view points at this thread's own string, which a later call on the same thread may rewrite.
std::string_view current_http_date() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    text = http_date(now);
    formatted_at = now;
  }
  return text;
}

}  // namespace vemra::frame
