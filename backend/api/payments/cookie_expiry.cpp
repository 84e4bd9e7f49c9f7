/*
 * Builds the uuid cookie text from an identifier and a start time.
 */
#include "payments/cookie_expiry.hpp"

#include "frame/base/http_date.hpp"

namespace vemra::payments {

std::string uuid_cookie(std::string_view payment_id, std::chrono::system_clock::time_point now) {
  // Floored here because to_time_t may round: 12:00:00.9 gives 12:30:00.
  const auto expiry = std::chrono::floor<std::chrono::seconds>(now + uuid_cookie_lifetime);
  std::string value = "uuid=";
  value.append(payment_id);
  value.append("; Expires=");
  value.append(frame::http_date(std::chrono::system_clock::to_time_t(expiry)));
  return value;
}

}  // namespace vemra::payments
