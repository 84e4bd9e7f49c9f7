#pragma once
// The uuid cookie that names a started payment to the browser.
#include <chrono>
#include <string>
#include <string_view>

namespace vemra::payments {

// How long the browser keeps the uuid cookie.
inline constexpr std::chrono::minutes uuid_cookie_lifetime{30};

// RFC 9110's IMF-fixdate of a moment, in UTC, fractions of a second dropped:
// "Tue, 05 Mar 2024 10:30:00 GMT".
std::string imf_fixdate(std::chrono::system_clock::time_point moment);

// The Set-Cookie value for a payment started at `now`: "uuid=<id>; Expires=<now + 30 min>".
std::string uuid_cookie(std::string_view payment_id, std::chrono::system_clock::time_point now);

}  // namespace vemra::payments
