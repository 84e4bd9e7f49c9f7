/*
 * Checks how cookies are read from request fields and printed back. A table drives find_cookie
 * with one Cookie field per case, while list_cookies gets two fields at once to show that their
 * cookies join in order. In both, an invalid pair is skipped and the pairs after it are still
 * read.
 */
#include "frame/exchange/cookies.hpp"

#include <gtest/gtest.h>

#include "frame/exchange/exchange.hpp"

namespace vemra::frame {
namespace {

RequestFields with_cookies(std::initializer_list<std::string_view> values) {
  RequestFields fields;
  for (std::string_view v : values) fields.add("Cookie", v);
  return fields;
}

struct LookupCase {
  const char* header;
  const char* name;
  std::optional<std::string> value;  // nullopt: not present
  bool quoted;
};

class CookieLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(CookieLookup, FindsTheFirstValidCookieOfThatName) {
  const LookupCase& c = GetParam();
  const auto found = find_cookie(with_cookies({c.header}), c.name);
  ASSERT_EQ(found.has_value(), c.value.has_value()) << c.header;
  // Presence already matched, so an empty result here is the expected one and must not be
  // dereferenced.
  if (!found) return;
  EXPECT_EQ(found->value, *c.value);
  EXPECT_EQ(found->quoted, c.quoted);
}

// Blanks are trimmed around each pair and after the name, but not after the equals sign: "uuid =
// abc" gives " abc". Enclosing quotes are removed and recorded in quoted; a lone quote, a
// backslash, a control byte or a non-ASCII byte invalidates the pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookieLookup,
    ::testing::Values(LookupCase{"uuid=abc; uuid=def", "uuid", "abc", false},
                      LookupCase{"uuid=\"abc\"", "uuid", "abc", true},
                      LookupCase{"uuid=", "uuid", "", false},
                      LookupCase{"uuid", "uuid", "", false},
                      LookupCase{"uuid=\"\"", "uuid", "", true},
                      LookupCase{"uuid = abc", "uuid", " abc", false},
                      LookupCase{"UUID=abc", "uuid", std::nullopt, false},
                      LookupCase{"uuid=a\"b", "uuid", std::nullopt, false},
                      LookupCase{"uuid=a\\b", "uuid", std::nullopt, false},
                      LookupCase{"uuid=a\x7f", "uuid", std::nullopt, false},
                      LookupCase{"uuid=\xd0\xb9", "uuid", std::nullopt, false},
                      LookupCase{"uuid=a\x01", "uuid", std::nullopt, false},
                      LookupCase{"uuid=bad\"; uuid=good", "uuid", "good", false},
                      LookupCase{"  ;; uuid=x y,z ; ", "uuid", "x y,z", false},
                      LookupCase{"u(id=1; uuid=2", "uuid", "2", false},
                      LookupCase{"=1; uuid=2", "uuid", "2", false},
                      LookupCase{"\tuuid=1\r\n", "uuid", "1", false},
                      LookupCase{"", "uuid", std::nullopt, false}));

TEST(CookieLookup, FieldsAreReadInOrderAndNamesInAnyCase) {
  RequestFields fields;
  fields.add("cookie", "uuid=first");
  fields.add("COOKIE", "uuid=second");
  EXPECT_EQ(find_cookie(fields, "uuid")->value, "first");
}

// The pair with the unclosed quote is dropped. Printing adds quotes around a value with a blank or
// comma, and c keeps those it arrived with.
TEST(CookieListing, ListsValidCookiesInOrderWithPrintedForms) {
  const auto cookies = list_cookies(with_cookies({"a=1; b=x y; bad=\"q; c=\"z\"", "d=; e=,"}));
  std::vector<std::string> printed;
  for (const Cookie& c : cookies) printed.push_back(c.printed());
  EXPECT_EQ(printed, (std::vector<std::string>{"a=1", "b=\"x y\"", "c=\"z\"", "d=", "e=\",\""}));
}

// The quoted flag is set here, yet an empty value prints without quotes.
TEST(CookieListing, EmptyQuotedValuePrintsNothingAfterEquals) {
  EXPECT_EQ((Cookie{"a", "", true}.printed()), "a=");
}

}  // namespace
}  // namespace vemra::frame
