/*
 * Checks byte-level text helpers on literal inputs: percent decoding, trimming at both ends,
 * case-blind comparison, the token test and hex digit values.
 */
#include "frame/base/ascii.hpp"

#include <gtest/gtest.h>

namespace vemra::frame {
namespace {

TEST(PercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
  EXPECT_EQ(percent_decode("/api/%75sers"), "/api/users");
  EXPECT_EQ(percent_decode("/%41%62"), "/Ab");
  // A refused escape gives a result that tests false: "zz" is not hex, and the last two end before
  // their second digit.
  EXPECT_FALSE(percent_decode("/%zz"));
  EXPECT_FALSE(percent_decode("/%4"));
  EXPECT_FALSE(percent_decode("/%"));
}

TEST(Ascii, TrimsOnlyTheBytesEachRuleNames) {
  EXPECT_EQ(trim_blanks(" \t a b \t"), "a b");
  EXPECT_EQ(trim_blanks("\r\na\r\n"), "\r\na\r\n");
  EXPECT_EQ(trim_line_space("\r\n\t a \n"), "a");
  // Vertical tab and form feed go only under trim_white_space, shown next.
  EXPECT_EQ(trim_line_space("\va\f"), "\va\f");
  EXPECT_EQ(trim_white_space("\v\f a\r"), "a");
}

TEST(Ascii, ComparesNamesInAnyLetterCaseAndKnowsTokens) {
  EXPECT_TRUE(equals_ignoring_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignoring_case("gzip", "gzip "));
  EXPECT_TRUE(is_token("X-Request_1!#$%&'*+.^|~`"));
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token("a b"));
  EXPECT_FALSE(is_token("a:b"));
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

}  // namespace
}  // namespace vemra::frame
