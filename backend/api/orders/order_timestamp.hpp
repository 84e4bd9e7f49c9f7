#pragma once
// The time an order is recorded, as stored in order_list.datetime.
#include <ctime>
#include <string>

namespace vemra::orders {

// Local wall-clock time as "YYYY-MM-DD hh:mm:ss" (24-hour clock, no zone, no fraction).
std::string order_timestamp(std::time_t when);
std::string order_timestamp_now();

}  // namespace vemra::orders
