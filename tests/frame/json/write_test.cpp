/*
 * Checks the JSON writer by its exact output: records, lists, maps, escaped text and numbers are
 * written and compared with the expected characters. The cases mostly go through written(), which
 * unwraps the result of write_text; write_line is checked for the line end it adds. Floating-point
 * numbers are also read back with read_text, and values that JSON cannot express must make the
 * whole write fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "frame/json/json.hpp"
#include "frame/json/test_records.hpp"

namespace vemra::json {
namespace {

using test_records::User;

struct Payment {
  std::string ID;
  double Sum = 0;
  static constexpr auto json_members() { return std::tuple{member("id", &Payment::ID), member("sum", &Payment::Sum)}; }
};

struct Listing {
  std::optional<std::vector<Payment>> Payments;
  static constexpr auto json_members() { return std::tuple{member("payments", &Listing::Payments)}; }
};

// A failed write is reported here and gives an empty string, so the caller's comparison goes on
// without touching a result that holds no text.
std::string written(const auto& value) {
  auto text = write_text(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(JsonWriteTest, RecordsInDeclarationOrderAndCompact) {
  EXPECT_EQ(written(User{1, "a@b.c", "p"}), R"({"id":1,"email":"a@b.c","password":"p"})");
  EXPECT_EQ(written(User{}), R"({"id":0,"email":"","password":""})");
  // The digits of INT64_MIN are one past INT64_MAX, so a writer that negated the value first would
  // overflow.
  EXPECT_EQ(written(User{INT64_MIN, "", ""}), R"({"id":-9223372036854775808,"email":"","password":""})");
  EXPECT_EQ(written(User{INT64_MAX, "", ""}), R"({"id":9223372036854775807,"email":"","password":""})");
  EXPECT_EQ(written(Listing{std::vector<Payment>{{"x", 1.5}, {"y", 2}}}),
            R"({"payments":[{"id":"x","sum":1.5},{"id":"y","sum":2}]})");
}

TEST(JsonWriteTest, AbsentListIsNullAndEmptyListIsBrackets) {
  EXPECT_EQ(written(Listing{}), R"({"payments":null})");
  EXPECT_EQ(written(Listing{std::vector<Payment>{}}), R"({"payments":[]})");
  const std::optional<std::vector<User>> absent;
  EXPECT_EQ(written(absent), "null");
  auto line = write_line(absent);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "null\n");
  EXPECT_EQ(*write_line(std::optional<std::vector<User>>(std::vector<User>{})), "[]\n");
  EXPECT_EQ(*write_line(std::optional<std::vector<User>>(std::vector<User>{{7, "e", "p"}})),
            "[{\"id\":7,\"email\":\"e\",\"password\":\"p\"}]\n");
}

TEST(JsonWriteTest, MapsInByteOrderOfKeys) {
  EXPECT_EQ(written(std::map<std::string, std::string>{{"message", "Готово"}, {"email", "a@b.c"}}),
            R"({"email":"a@b.c","message":"Готово"})");
  // The keys are given in reverse. B is 0x42, a is 0x61 and é starts with 0xc3, so capitals come
  // first and bytes compare as unsigned.
  EXPECT_EQ(written(std::map<std::string, std::string>{{"\xc3\xa9", "3"}, {"a", "2"}, {"B", "1"}}),
            "{\"B\":\"1\",\"a\":\"2\",\"\xc3\xa9\":\"3\"}");
  EXPECT_EQ(written(std::map<std::string, std::string>{}), "{}");
}

TEST(JsonWriteTest, TextEscapes) {
  // The zero byte is built by count, since a string made from a plain literal would end before it.
  // The literal after \xff is split because b is a hex digit and would join the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b>&c", R"(a\u003cb\u003e\u0026c)"},
      {"\t", R"(\t)"},
      {"\b\f\n\r", R"(\b\f\n\r)"},
      {"\"\\", R"(\"\\)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x01\x1f", R"(\u0001\u001f)"},
      {"/ \x7f", "/ \x7f"},
      {"Привет, мир", "Привет, мир"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},
      // One \ufffd per byte that is not part of valid UTF-8.
      {"a\xff" "b", R"(a\ufffdb)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xd0", R"(\ufffd)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(written(Payment{text, 0}), R"({"id":")" + expected + R"(","sum":0})") << text;
}

TEST(JsonWriteTest, FloatForms) {
  // Plain digits serve from 1e-6 up to but not including 1e21; outside that range the exponent is
  // written with its sign and no padding zeros, as in 1e+21 and 1e-7. The last literal, 2^53 + 1,
  // has no double of its own and is already 9007199254740992 before the writer sees it.
  const std::vector<std::pair<double, std::string>> cases = {
      {1500, "1500"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {19.99, "19.99"},
      {-19.99, "-19.99"},
      {123456789.5, "123456789.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {2.5e-10, "2.5e-10"},
      {1e100, "1e+100"},
      {0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(written(Payment{"", value}), R"({"id":"","sum":)" + expected + "}") << expected;
}

// Whatever the value, the written text reads back to the same bits.
TEST(JsonWriteTest, FloatsReadBackToTheSameValue) {
  std::mt19937_64 random(20240531);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike random numbers from a range, can give any exponent, either sign and
    // subnormals.
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = written(Payment{"", value});
    Payment back;
    ASSERT_TRUE(read_text(text, back).ok()) << text;
    // Compared as bytes because == would take -0 for 0.
    EXPECT_EQ(std::memcmp(&back.Sum, &value, sizeof value), 0) << text;
  }
}

TEST(JsonWriteTest, NanAndInfinitiesWriteNothing) {
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(write_text(Payment{"x", bad}).ok());
    EXPECT_FALSE(write_line(Payment{"x", bad}).ok());
    // The first payment can be written, yet the second must fail the whole list.
    EXPECT_FALSE(write_text(Listing{std::vector<Payment>{{"a", 1}, {"b", bad}}}).ok());
  }
}

}  // namespace
}  // namespace vemra::json
