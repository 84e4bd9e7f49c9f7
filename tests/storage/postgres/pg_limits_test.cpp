// The limits a connection string's options may shorten but never lift, read as the server reads
// its options.
#include "storage/postgres/pg_limits.hpp"

#include <gtest/gtest.h>

namespace vemra::storage::pg {
namespace {

std::optional<std::string> refusal(const std::string& conninfo) {
  auto parsed = parse_conninfo(conninfo);
  if (!parsed) return "unreadable: " + parsed.error().message;
  auto checked = check_session_limits(*parsed);
  if (checked) return std::nullopt;
  return checked.error().message;
}

TEST(PgLimits, OptionsMayShortenTheLimitsButNeitherLengthenNorLiftThem) {
  const struct {
    std::string options;  // the `options` of a key=value string
    bool kept;
  } cases[] = {
      {"", true},
      {"-c lock_timeout=5000", true},
      {"-c lock_timeout=1s", true},
      {"-clock_timeout=250ms", true},
      {"--lock-timeout=4.5s", true},
      {"-c Statement_Timeout=0.1min", true},
      {"-c statement_timeout=10s -c work_mem=64MB", true},
      {"-c lock_timeout=5001", false},
      {"-c lock_timeout=0", false},
      {"--lock_timeout=1min", false},
      {"-c statement_timeout=11s", false},
      {"-c statement_timeout=0", false},
      {"-c statement_timeout=1h", false},
      {"-c lock_timeout=soon", false},
      {"-c lock_timeout=-1", false},
      // The server splits its options at blanks, but not at one after a backslash (doubled here
      // for libpq's quoting): "1 min" is a minute, while "1" and then "min" is a millisecond.
      {"-c lock_timeout=1\\\\ min", false},
      {"-c lock_timeout=1 min", true},
      // Other settings, and words that set nothing, are left alone.
      {"-c idle_in_transaction_session_timeout=0 -c search_path=public", true},
      {"-c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const auto refused = refusal("host=127.0.0.1 options='" + c.options + "'");
    EXPECT_EQ(!refused.has_value(), c.kept) << refused.value_or("");
  }
}

TEST(PgLimits, ARefusalNamesTheSettingTheValueAndTheLimit) {
  EXPECT_EQ(refusal("postgresql://h/db?options=-c%20lock_timeout%3D0"),
            "options: lock_timeout=0 turns off this system's limit of 5000 ms: a balancer in front could give up on "
            "a request still waiting");
  EXPECT_EQ(refusal("postgresql://h/db?options=--statement_timeout%3D30s"),
            "options: statement_timeout=30s is longer than this system's limit of 10000 ms: a balancer in front "
            "could give up on a request still waiting");
}

TEST(PgLimits, TheLimitsComeBeforeTheStringsOwnOptions) {
  EXPECT_EQ(with_session_limits(""), "-c lock_timeout=5000 -c statement_timeout=10000");
  EXPECT_EQ(with_session_limits("-c lock_timeout=1s"), "-c lock_timeout=5000 -c statement_timeout=10000 -c lock_timeout=1s");
}

}  // namespace
}  // namespace vemra::storage::pg
