// The texts PostgreSQL's text cannot hold, found before a statement is sent.
#include "storage/postgres/pg_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemra::storage::pg {
namespace {

TEST(PgText, OnlyANulByteOrBytesThatAreNoUtf8AreRefused) {
  const struct {
    std::string text;
    bool storable;
  } cases[] = {
      {"", true},
      {"a@shop.ru", true},
      {"héllo \xe2\x82\xac \xf0\x9f\x98\x80", true},  // two, three and four bytes
      {"\xef\xbf\xbd", true},                          // U+FFFD, what the JSON reader makes of a lone surrogate
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF, the last
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
      {"\xff", false},
      {"\xc3", false},                  // cut short
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong, three bytes
      {"\xed\xa0\x80", false},          // the surrogate U+D800 written as UTF-8
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"\xe2\x82", false},              // cut short
      {"\x80", false},                  // a continuation byte alone
  };
  for (const auto& c : cases) EXPECT_EQ(!unstorable_text(c.text).has_value(), c.storable) << c.text;
  EXPECT_EQ(unstorable_parameter(params(std::string_view("ok"), std::int64_t{0}, 1.5)), std::nullopt);
  EXPECT_NE(unstorable_parameter(params(std::string_view("ok"), std::string_view("\xff", 1))), std::nullopt);
}

}  // namespace
}  // namespace vemra::storage::pg
