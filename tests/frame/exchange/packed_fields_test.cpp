// The packed form of a request's fields: lengths at the edges of their bytes, text cut short, and
// the fields a request built by hand carries with it.
#include "frame/exchange/packed_fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "frame/exchange/exchange.hpp"

namespace vemra::frame {
namespace {

TEST(PackedFields, LengthsAtTheEdgesOfTheirBytesReadBack) {
  const struct {
    std::size_t length;
    std::size_t bytes;
  } cases[] = {{0, 1}, {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {2097151, 3}, {2097152, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(packed_fields::length_bytes(c.length), c.bytes) << c.length;
    std::string packed;
    packed_fields::append_field(packed, std::string(c.length, 'n'), std::string(c.length, 'v'));
    EXPECT_EQ(packed.size(), 2 * (c.bytes + c.length)) << c.length;
    std::string_view rest = packed;
    std::string_view name;
    std::string_view value;
    ASSERT_TRUE(packed_fields::take_field(rest, name, value)) << c.length;
    EXPECT_EQ(name, std::string(c.length, 'n'));
    EXPECT_EQ(value, std::string(c.length, 'v'));
    EXPECT_TRUE(rest.empty());
  }
}

TEST(PackedFields, TextCutShortIsNoField) {
  std::string packed;
  packed_fields::append_field(packed, "Cookie", std::string(300, 'c'));
  for (std::size_t size = 0; size < packed.size(); ++size) {
    std::string_view rest(packed.data(), size);
    std::string_view name;
    std::string_view value;
    EXPECT_FALSE(packed_fields::take_field(rest, name, value)) << size;
  }
}

// Fields added by hand may hold any bytes, line ends and NULs included, and travel with a copy.
TEST(PackedFields, FieldsAddedByHandTravelWithTheirRequest) {
  RequestFields fields;
  fields.add("Cookie", std::string("a=1\r\n\0", 6));
  fields.add("X", "");
  const RequestFields copy = fields;
  fields.add("Late", "only in the first");
  std::vector<std::pair<std::string, std::string>> walked;
  for (const auto& [name, value] : copy) walked.emplace_back(name, value);
  EXPECT_EQ(walked, (std::vector<std::pair<std::string, std::string>>{{"Cookie", std::string("a=1\r\n\0", 6)}, {"X", ""}}));
  EXPECT_EQ(copy.first("x"), "");
  EXPECT_FALSE(copy.first("Late"));
  EXPECT_EQ(fields.first("late"), "only in the first");
}

}  // namespace
}  // namespace vemra::frame
