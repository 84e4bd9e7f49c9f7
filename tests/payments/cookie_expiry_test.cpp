/*
 * Checks the complete cookie text that uuid_cookie builds from an identifier and a fixed UTC
 * instant.
 */
#include "payments/cookie_expiry.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace vemra::payments {
namespace {

using namespace std::chrono;

sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(CookieExpiry, IsThirtyMinutesAheadInUtcWithFractionsDropped) {
  // 10:00:00.7 plus thirty minutes is 10:30:00.7, which must be written as 10:30:00.
  auto now = utc(2024, 3, 5, 10, 0, 0) + milliseconds(700);
  EXPECT_EQ(uuid_cookie("abc", now), "uuid=abc; Expires=Tue, 05 Mar 2024 10:30:00 GMT");
}

TEST(CookieExpiry, CrossesDaysAndYearsAndIgnoresTheLocalZone) {
  // Local time must not leak into the date.
  setenv("TZ", "Asia/Vladivostok", 1);
  // The C library takes up a changed TZ here; the second call, after unsetenv, keeps this zone
  // from reaching later tests.
  tzset();
  EXPECT_EQ(uuid_cookie("x", utc(2023, 12, 31, 23, 45, 9)), "uuid=x; Expires=Mon, 01 Jan 2024 00:15:09 GMT");
  EXPECT_EQ(uuid_cookie("x", utc(2024, 2, 29, 7, 37, 6)), "uuid=x; Expires=Thu, 29 Feb 2024 08:07:06 GMT");
  EXPECT_EQ(uuid_cookie("x", utc(1994, 11, 6, 8, 19, 37)), "uuid=x; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace vemra::payments
