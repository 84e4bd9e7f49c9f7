// SQLite's REAL affinity as the jsonb encoding of a text: checked against SQLite itself.
#include "storage/postgres/real_affinity.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace vemra::storage::pg {
namespace {

// Runs one table of texts through two tests: the first puts each text into a live in-memory SQLite
// through SqliteColumn and compares the stored kind and bits with real_affinity_number, the second
// compares jsonb_for_text with the table's expected encoding. Two further tests leave the table
// aside: one sends doubles through SQLite and compares what comes back with stored_real and
// sqlite_real_text, the other pins the spelling that json_number gives.
struct Case {
  std::string text;
  std::string jsonb;  // what the jsonb column receives
};

// An expected value that starts with a quote marks a text SQLite keeps as text; the others are
// numbers. So " 12 " becomes 12, while "1e+" stays a string. The last entry gives its length, 5,
// because the NUL inside it would otherwise end the text after "b".
const Case cases[] = {
    {"19.99", "19.99"},
    {"19.990", "19.99"},
    {"12", "12"},
    {" 12 ", "12"},
    {"\t12\n", "12"},
    {"\v7\f\r", "7"},
    {"1e5", "100000"},
    {"1E+2", "100"},
    {"-0.5", "-0.5"},
    {".5", "0.5"},
    {"5.", "5"},
    {"+3", "3"},
    {"+.5e-3", "0.0005"},
    {"007", "7"},
    {"99999999999999999999", "100000000000000000000"},
    {"1e400", "1e309"},
    {"-1e400", "-1e309"},
    {"1e-400", "0"},
    // Where SQLite's own conversion differs from a correctly rounded one, and its zeros.
    {"9007199254740993.00000000001", "9007199254740992"},
    {"9007199254740993", "9007199254740992"},
    {"2.4703282292062328e-324", "0"},
    {"2.4703282292062329e-324", "0"},
    {"4.9406564584124654e-324", "5e-324"},
    {"-0", "0"},
    {"-0.0", "0"},
    {"-1e-400", "0"},
    {"123456789012345678901234567890", "1.2345678901234568e+29"},
    {"1.7976931348623159e308", "1e309"},
    {"abc", "\"abc\""},
    {"", "\"\""},
    {"1 000", "\"1 000\""},
    {"0x10", "\"0x10\""},
    {"1e", "\"1e\""},
    {"1e+", "\"1e+\""},
    {".", "\".\""},
    {"-", "\"-\""},
    {"- 5", "\"- 5\""},
    {"12abc", "\"12abc\""},
    {"inf", "\"inf\""},
    {"nan", "\"nan\""},
    {"Infinity", "\"Infinity\""},
    {"1_000", "\"1_000\""},
    {"\xd9\xa1\xd9\xa2", "\"\xd9\xa1\xd9\xa2\""},  // Arabic-Indic digits are no digits
    {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
    {std::string("a\nb\0c", 5), "\"a\\nb\\u0000c\""},
};

// How SQLite stores a text bound into a REAL column: "real" or "text".
class SqliteColumn {
 public:
  // The handle is owned before the table is created, so a throw here still closes the connection.
  SqliteColumn() {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    handle_.reset(raw);
    if (sqlite3_exec(raw, "CREATE TABLE t (v REAL NOT NULL)", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(raw));
  }
  // The table is emptied first, so the SELECT sees just this text's row. typeof names the storage
  // class after the column's affinity was applied. The row stays behind for stored_real to read.
  std::string stored_type(const std::string& text) {
    sqlite3_exec(handle_.get(), "DELETE FROM t", nullptr, nullptr, nullptr);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(handle_.get(), "INSERT INTO t VALUES (?)", -1, &raw, nullptr);
    // Owning the INSERT here frees `raw` to receive the SELECT below.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert(raw, &sqlite3_finalize);
    // The explicit length carries bytes after an embedded NUL into SQLite.
    sqlite3_bind_text(raw, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle_.get()));
    sqlite3_prepare_v2(handle_.get(), "SELECT typeof(v) FROM t", -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> select(raw, &sqlite3_finalize);
    sqlite3_step(raw);
    // The returned string is built before `select` is finalized, which would invalidate SQLite's
    // pointer.
    return reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  }
  // Meaningful only for a text stored as real: SQLite would turn any other into a number from its
  // leading digits, "12abc" into 12.
  double stored_real(const std::string& text) {
    stored_type(text);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(handle_.get(), "SELECT v FROM t", -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> select(raw, &sqlite3_finalize);
    sqlite3_step(raw);
    return sqlite3_column_double(raw, 0);
  }

 private:
  // sqlite3_close refuses while statements are open, so the methods above finalize theirs before
  // returning.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle_{nullptr, &sqlite3_close};
};

TEST(RealAffinity, ATextIsANumberExactlyWhenSqliteStoresItAsOne) {
  SqliteColumn sqlite;
  for (const Case& c : cases) {
    const auto number = real_affinity_number(c.text);
    const std::string kind = sqlite.stored_type(c.text);
    EXPECT_EQ(number ? "real" : "text", kind) << '"' << c.text << '"';
    // Both sides must agree on a number first: an empty optional has no value to compare.
    if (number && kind == "real") {
      // The very double, bit for bit: -0.0 == 0.0 would let a wrong sign through.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*number), std::bit_cast<std::uint64_t>(sqlite.stored_real(c.text)))
          << '"' << c.text << "\" gave " << *number;
    }
  }
}

TEST(RealAffinity, JsonbTakesTheNumberOrTheTextAsAString) {
  for (const Case& c : cases) {
    const std::string encoded = jsonb_for_text(c.text);
    if (c.jsonb.front() == '"') {
      EXPECT_EQ(encoded, c.jsonb) << '"' << c.text << '"';
    } else {
      // Numbers compare as numbers: the shortest form may be spelt with an exponent ("1e+05").
      EXPECT_EQ(std::strtod(encoded.c_str(), nullptr), std::strtod(c.jsonb.c_str(), nullptr))
          << '"' << c.text << "\" gave " << encoded;
    }
  }
}

// A double bound into a REAL column reads back as itself, except a zero, which SQLite stores as the
// integer 0: checked against SQLite for the doubles at the edges.
TEST(RealAffinity, ADoubleReadsBackAsSqliteReadsItBack) {
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle{nullptr, &sqlite3_close};
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  handle.reset(raw);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (v REAL)", nullptr, nullptr, nullptr), SQLITE_OK);
  // The literal 9007199254740993.0 is already rounded to 9007199254740992 when compiled. The two
  // values of magnitude 2^63 straddle the 64-bit integer range: the negative one fits, the
  // positive one does not. NaN is absent because SQLite stores it as NULL.
  const double doubles[] = {0.0, -0.0, 5e-324, -5e-324, 0.1, 9007199254740993.0, -9223372036854775808.0,
                            9223372036854775808.0, 1.7976931348623157e308, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 12.0, -12.5};
  for (const double d : doubles) {
    sqlite3_exec(raw, "DELETE FROM t", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
    sqlite3_bind_double(insert, 1, d);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(raw, "SELECT v FROM t", -1, &select, nullptr);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    const double back = sqlite3_column_double(select, 0);
    const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    sqlite3_finalize(select);
    // This is the free function under test, not SqliteColumn's method. Comparing bits shows that
    // -0.0 comes back as +0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(stored_real(d)), std::bit_cast<std::uint64_t>(back)) << d;
    EXPECT_EQ(sqlite_real_text(d), text) << d;
  }
}

TEST(RealAffinity, JsonNumbersAreShortestAndInfinitiesStayNumbers) {
  EXPECT_EQ(json_number(19.99), "19.99");
  EXPECT_EQ(json_number(12.0), "12");
  EXPECT_EQ(json_number(0.1 + 0.2), "0.30000000000000004");
  // JSON has no infinity; 1e309 lies beyond the largest double, about 1.8e308, so reading it as a
  // double gives infinity again.
  EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "1e309");
  EXPECT_EQ(json_number(-std::numeric_limits<double>::infinity()), "-1e309");
  EXPECT_EQ(json_number(std::nan("")), "null");
}

}  // namespace
}  // namespace vemra::storage::pg
