#include "orders/order_timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace vemra::orders {
namespace {

// POSIX zone texts need no zone database: "UTC0" is UTC, "<+03>-3" is three hours east of it.
void use_zone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

TEST(OrderTimestampTest, FormatsLocalWallClockTime) {
  struct Case {
    const char* zone;
    std::time_t when;
    std::string text;
  };
  const Case cases[] = {
      {"UTC0", 1717164429, "2024-05-31 14:07:09"},
      {"UTC0", 1735787045, "2025-01-02 03:04:05"},     // every field padded to its width
      {"<+03>-3", 1735684200, "2025-01-01 01:30:00"},  // the local zone moves the date too
  };
  for (const Case& c : cases) {
    use_zone(c.zone);
    EXPECT_EQ(order_timestamp(c.when), c.text) << c.zone << " " << c.when;
  }
}

}  // namespace
}  // namespace vemra::orders
