// Connection strings read as libpq reads them, and never shown or reported with their password.
#include "storage/postgres/pg_conninfo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vemra::storage::pg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct MaskCase {
  const char* conninfo;
  const char* masked;
};

const MaskCase mask_cases[] = {
    {"postgresql://vemra:s3cret@127.0.0.1:5432/vemra", "postgresql://vemra:****@127.0.0.1:5432/vemra"},
    {"postgres://vemra:s3cret@db/vemra", "postgres://vemra:****@db/vemra"},
    {"postgresql://vemra:p%40ss@db/vemra", "postgresql://vemra:****@db/vemra"},
    {"postgresql://vemra@db/vemra?password=s3cret&sslmode=disable",
     "postgresql://vemra@db/vemra?password=****&sslmode=disable"},
    {"postgresql://vemra@db/vemra?sslmode=disable&pass%77ord=s3cret",
     "postgresql://vemra@db/vemra?sslmode=disable&pass%77ord=****"},
    // A '?' in the user part belongs to the password.
    {"postgresql://vemra:a?b@db/vemra", "postgresql://vemra:****@db/vemra"},
    {"postgresql://db:5432/vemra", "postgresql://db:5432/vemra"},
    {"postgresql://vemra@db/vemra", "postgresql://vemra@db/vemra"},
    {"postgresql://primary,standby/vemra?target_session_attrs=read-write",
     "postgresql://primary,standby/vemra?target_session_attrs=read-write"},
    {"host=db user=vemra password=s3cret dbname=vemra", "host=db user=vemra password=**** dbname=vemra"},
    {"host=db password = 's3 cr\\'et' dbname=vemra", "host=db password = **** dbname=vemra"},
    {"password=s3cret", "password=****"},
    {"host=db dbname=vemra", "host=db dbname=vemra"},
    {"", ""},
};

TEST(Conninfo, IsShownWithThePasswordMasked) {
  for (const MaskCase& c : mask_cases) EXPECT_EQ(masked_conninfo(c.conninfo), c.masked) << c.conninfo;
}

struct ParseCase {
  const char* conninfo;
  const char* password;
  const char* host;
};

const ParseCase parse_cases[] = {
    {"postgresql://vemra:s3cret@127.0.0.1:5432/vemra", "s3cret", "127.0.0.1"},
    {"postgresql://vemra:p%40ss@db/vemra", "p@ss", "db"},
    {"host=db user=vemra password='s3 cret' dbname=vemra", "s3 cret", "db"},
    {"host=db dbname=vemra", "", "db"},
};

TEST(Conninfo, IsReadByLibpq) {
  for (const ParseCase& c : parse_cases) {
    const auto parsed = parse_conninfo(c.conninfo);
    ASSERT_TRUE(parsed) << c.conninfo << ": " << parsed.error().message;
    EXPECT_EQ(parsed->password, c.password) << c.conninfo;
    EXPECT_EQ(parsed->value("host"), c.host) << c.conninfo;
  }
}

// Strings libpq refuses: its reason, which may quote the piece it could not read.
const char* const refused[] = {
    "postgresql://vemra:s3cr%zzet@db/vemra",        // invalid percent-encoded token
    "postgresql://vemra:s3cret@[::1/vemra",         // quotes the whole URI
    "host=db password=s3 cret dbname=vemra",        // missing "=" after "cret"
    "host=db password='s3cret",                     // unterminated quoted string
    "postgresql://vemra:s3cret@db/vemra?bogus=1",   // invalid URI query parameter
};

TEST(Conninfo, ARefusedStringIsReportedWithoutItsPassword) {
  for (const char* conninfo : refused) {
    const auto parsed = parse_conninfo(conninfo);
    ASSERT_FALSE(parsed) << conninfo;
    EXPECT_FALSE(parsed.error().message.empty()) << conninfo;
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("s3"))) << conninfo;
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("cret"))) << conninfo;
  }
}

TEST(Conninfo, ARefusedStringWithoutPasswordKeepsLibpqsWords) {
  const auto parsed = parse_conninfo("host=db bogus=1");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "invalid connection option \"bogus\"");
}

TEST(Conninfo, APasswordIsMaskedWhereverAMessageQuotesIt) {
  EXPECT_EQ(without_password("for user \"vemra\" with s3cret and s3cret", "s3cret"), "for user \"vemra\" with **** and ****");
  EXPECT_EQ(without_password("nothing to hide", ""), "nothing to hide");
}

}  // namespace
}  // namespace vemra::storage::pg
