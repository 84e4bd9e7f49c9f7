// The limits a connection string's options may shorten but never lift, read as the server reads
// its options.
#include "storage/postgres/pg_limits.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "payments/payment_client.hpp"
#include "storage/postgres/commit_resolution.hpp"
#include "support/postgres_server.hpp"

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

// The balancer's `timeout server`, as scripts/balancer-config writes it.
std::chrono::seconds balancer_server_timeout() {
  const char* source = std::getenv("VEMRA_SOURCE_DIR");
  if (!source) throw std::runtime_error("VEMRA_SOURCE_DIR is not set: run the tests through ctest");
  const auto config = testing::run_command({std::string(source) + "/scripts/balancer-config", "127.0.0.1:8081", "8091"});
  std::smatch found;
  if (config.status != 0 || !std::regex_search(config.out, found, std::regex(R"(\n\s*timeout server (\d+)s\n)")))
    throw std::runtime_error("no `timeout server` in seconds: " + config.out + config.err);
  return std::chrono::seconds(std::stoi(found[1]));
}

TEST(PgLimits, TheBalancerWaitsLongerThanTheApiHoldsAnyRequest) {
  const auto balancer = balancer_server_timeout();
  // A payment call and one statement (/api/pay, /api/check_pay); a unit of work (add_to_cart).
  const auto one_statement = connection_wait_limit + statement_timeout;
  const auto unit = connection_wait_limit + unit_start_limit + statement_timeout;
  // Each write may then ask for the outcome of a COMMIT whose connection broke.
  EXPECT_LT(payments::ClientLimits{}.call_limit + one_statement + commit_resolution_limit, balancer);
  EXPECT_LT(unit + commit_resolution_limit, balancer);
  EXPECT_LT(statement_timeout, balancer);
  EXPECT_LE(lock_timeout, statement_timeout) << "a lock wait must end by its own error";
}

}  // namespace
}  // namespace vemra::storage::pg
