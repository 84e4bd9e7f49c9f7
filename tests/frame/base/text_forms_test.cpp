#include "frame/base/text_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vemra::frame {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ShortestFormPlainBetweenExponentsMinus4And5) {
  EXPECT_EQ(float_text(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, FloatText,
                         ::testing::Values(FloatCase{12.5, "12.5"}, FloatCase{100, "100"}, FloatCase{0.0001, "0.0001"},
                                           FloatCase{123456.7, "123456.7"}, FloatCase{1e6, "1e+06"},
                                           FloatCase{1234567.5, "1.2345675e+06"}, FloatCase{1e-5, "1e-05"},
                                           FloatCase{2.5, "2.5"}, FloatCase{0, "0"}, FloatCase{-3, "-3"},
                                           FloatCase{19.99, "19.99"}, FloatCase{999999, "999999"},
                                           FloatCase{1e100, "1e+100"}, FloatCase{-1.5e-300, "-1.5e-300"},
                                           FloatCase{std::numeric_limits<double>::infinity(), "+Inf"}));

// Leaves digits behind in the stack memory the next call of the same depth gets.
[[gnu::noinline]] void leave_digits_on_the_stack() {
  volatile char junk[512];
  for (volatile char& c : junk) c = '7';
}

// The exponent of the scientific form is read within the written digits, not up to a NUL that is
// not there: stale digits behind them once turned 2.5 into 2.5e+00.
TEST(FloatTextExponent, IsReadFromTheWrittenDigitsOnly) {
  for (const FloatCase& c : {FloatCase{2.5, "2.5"}, FloatCase{12.5, "12.5"}, FloatCase{0.0001, "0.0001"}}) {
    leave_digits_on_the_stack();
    EXPECT_EQ(float_text(c.value), c.text);
  }
}

struct Failure {
  std::string message;
};

TEST(JoinRules, ConsoleLinePutsABlankBetweenEveryOperand) {
  EXPECT_EQ(join_as_line({operand("order_id: "), operand("abc")}), "order_id:  abc\n");
  EXPECT_EQ(join_as_line({operand("Item Price:"), operand(1e6)}), "Item Price: 1e+06\n");
}

TEST(JoinRules, ConsoleTextJoinsTextWithoutBlanks) {
  EXPECT_EQ(join_as_text({operand("cartCookie.Value: "), operand("x")}), "cartCookie.Value: x");
  EXPECT_EQ(join_as_text({operand("Ошибка:"), operand(Failure{"boom"})}), "Ошибка:boom");
  EXPECT_EQ(join_as_text({operand(std::int64_t{1}), operand(2.5), operand("t"), operand(3)}), "1 2.5t3");
}

}  // namespace
}  // namespace vemra::frame
