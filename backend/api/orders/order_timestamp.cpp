/*
 * Formats a time through the process's local time zone settings.
 */
#include "orders/order_timestamp.hpp"

namespace vemra::orders {

std::string order_timestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // Wide enough for the longest int year and the terminator.
  char text[sizeof "-2147483648-12-31 23:59:59"];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, size);
}

std::string order_timestamp_now() { return order_timestamp(std::time(nullptr)); }

}  // namespace vemra::orders
