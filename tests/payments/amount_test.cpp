/*
 * Runs parse_amount over texts it must read, each paired with the exact double expected, and over
 * texts it must refuse, where the result holds no value. Accepted values are compared by their
 * bytes, so the sign of a zero and the last bit count. NaN has a test of its own, which asks only
 * whether the result is a NaN.
 */
#include "payments/amount.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vemra::payments {
namespace {

struct Valid {
  const char* text;
  double value;
};

// The == operator calls 0.0 and -0.0 equal, while the rows "-0" and "-1e-400" must give the
// negative zero.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Amount, ReadsEveryWrittenFormToTheNearestDouble) {
  // 0x1.77p10 is 375/256 times 1024, which is 1500. Underscores may stand between digits or right
  // after 0x: 1_5.2_5e0_1 is 15.25 times 10.
  const Valid cases[] = {
      {"1500", 1500},
      {"+1500", 1500},
      {"-5", -5},
      {"0", 0},
      {"-0", -0.0},
      {"12.5", 12.5},
      {"1.", 1},
      {".5", 0.5},
      {"1.5e3", 1500},
      {"15E+2", 1500},
      {"150000e-2", 1500},
      {"1_500", 1500},
      {"1_5.2_5e0_1", 152.5},
      {"0x1.77p10", 1500},
      {"0X5DCP0", 1500},
      {"0x_5dcp0", 1500},
      {"0x5_dcp+0", 1500},
      {"0x.8p1", 1},
      {"-0x1p-2", -0.25},
      {"0.1", 0.1},
      // Ties go to the even neighbour: 2^53 + 1 lies halfway between 2^53 and 2^53 + 2.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      // The largest finite double, and the last text below the halfway point to 2^1024.
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0x1.fffffffffffff7ffp1023", std::numeric_limits<double>::max()},
      // Too small to hold: zero or a subnormal, never an error.
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0x1p-1080", 0},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"0x1p-1074", std::numeric_limits<double>::denorm_min()},
      {"0x1.8p-1074", 2 * std::numeric_limits<double>::denorm_min()},
      {"2.5e-320", 2.5e-320},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Inf", -std::numeric_limits<double>::infinity()},
      {"+INFINITY", std::numeric_limits<double>::infinity()},
      {"infinity", std::numeric_limits<double>::infinity()},
  };
  for (const Valid& c : cases) {
    auto value = parse_amount(c.text);
    // Ends the test on a refusal, because reading *value from an empty optional is undefined.
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_TRUE(same_double(*value, c.value)) << c.text << " gave " << *value;
  }
}

TEST(Amount, NanInAnyLetterCaseButWithoutSign) {
  for (const char* text : {"nan", "NaN", "NAN"}) {
    auto value = parse_amount(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
  }
  // Infinity takes a sign in the table above, NaN does not.
  for (const char* text : {"+nan", "-NaN"}) EXPECT_FALSE(parse_amount(text).has_value()) << text;
}

TEST(Amount, RejectsEverythingOutsideTheSyntax) {
  // A hexadecimal text needs its p exponent, so 0x1 and 0x1.8 are refused. 0x1.fffffffffffff8p1023
  // lies exactly halfway to 2^1024; the tie goes to the even side, which is out of range.
  const char* cases[] = {
      "", " 1500", "1500 ", "1500\t", "1 500", "1,5", "abc", "+", "-", ".", "e5", "1e", "1e+", "1.5e3.0", "++1",
      "+-1", "0x", "0x1", "0x1.8", "0xp1", "0x.p1", "0x1e", "0xg1p0", "0x1p", "0x1p+", "0x1pA", "1p3", "x1p3",
      "in", "infinit", "infinityy", "nana", "1__500", "_1500", "1500_", "1_.5", "1._5", "1_e5", "1e_5", "1e5_",
      "0_x1p0", "0x__1p0", "0x1_p0", "0x1p_1", "_", "1500\"",
      // Beyond the largest finite double.
      "1e400", "-1e400", "0x1p1024", "0x1.fffffffffffff8p1023", "1.7976931348623159e308",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_amount(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace vemra::payments
