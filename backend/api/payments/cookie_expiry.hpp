#pragma once
// The uuid cookie that names a started payment to the browser.
#include <chrono>
#include <string>
#include <string_view>

namespace vemra::payments {

// How long the browser keeps the uuid cookie.
inline constexpr std::chrono::minutes uuid_cookie_lifetime{30};

// The Set-Cookie value for a payment started at `now`: "uuid=<id>; Expires=<now + 30 min>", the
// expiry in UTC as an IMF-fixdate with fractions of a second dropped.
std::string uuid_cookie(std::string_view payment_id, std::chrono::system_clock::time_point now);

}  // namespace vemra::payments
