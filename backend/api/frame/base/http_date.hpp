#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace vemra::frame {

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t when);
// The current time in that form, formatted at most once a second per thread.
std::string_view current_http_date();

}  // namespace vemra::frame
