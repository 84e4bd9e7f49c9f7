// `?` placeholders numbered for PostgreSQL, and left alone where they are no placeholders.
#include "storage/postgres/placeholders.hpp"

#include <gtest/gtest.h>

namespace vemra::storage::pg {
namespace {

struct Case {
  const char* sql;
  const char* numbered;
  int parameters;
};

const Case cases[] = {
    // The project's statements.
    {"INSERT INTO users (email, password) VALUES (?, ?)", "INSERT INTO users (email, password) VALUES ($1, $2)", 2},
    {"INSERT INTO order_list VALUES (?, ?, ?)", "INSERT INTO order_list VALUES ($1, $2, $3)", 3},
    {"SELECT EXISTS(SELECT 1 FROM pay_urls WHERE uuid = ?)", "SELECT EXISTS(SELECT 1 FROM pay_urls WHERE uuid = $1)", 1},
    {"SELECT id, email, password FROM users", "SELECT id, email, password FROM users", 0},
    {"BEGIN", "BEGIN", 0},
    // Quoted text, identifiers and comments keep their question marks.
    {"SELECT '?', ?", "SELECT '?', $1", 1},
    {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
    {"SELECT E'\\'?', ?", "SELECT E'\\'?', $1", 1},
    {"SELECT e'a\\\\', ?", "SELECT e'a\\\\', $1", 1},
    // A backslash ends nothing in a standard string.
    {"SELECT 'a\\', ?", "SELECT 'a\\', $1", 1},
    {"SELECT \"col?\", \"a\"\"?\" FROM t WHERE x = ?", "SELECT \"col?\", \"a\"\"?\" FROM t WHERE x = $1", 1},
    {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
    {"SELECT /* a /* nested ? */ still ? */ ?", "SELECT /* a /* nested ? */ still ? */ $1", 1},
    {"DO $$ BEGIN PERFORM '?'; END $$", "DO $$ BEGIN PERFORM '?'; END $$", 0},
    {"SELECT $tag$ ? $notyet$ ? $tag$, ?", "SELECT $tag$ ? $notyet$ ? $tag$, $1", 1},
    // $1 and a `$` inside a name open no dollar quote.
    {"SELECT a$b, ?, $1", "SELECT a$b, $1, $1", 1},
    // An identifier ending in E before a quote is no E'' string: the backslash is plain.
    {"SELECT name'\\', ?", "SELECT name'\\', $1", 1},
    // Unterminated quoting runs to the end; the server reports the error.
    {"SELECT '?", "SELECT '?", 0},
    {"", "", 0},
    {"???", "$1$2$3", 3},
};

TEST(Placeholders, AreNumberedOutsideQuotesAndComments) {
  for (const Case& c : cases) {
    const NumberedStatement statement = number_placeholders(c.sql);
    EXPECT_EQ(statement.numbered, c.numbered) << c.sql;
    EXPECT_EQ(statement.parameters, c.parameters) << c.sql;
    EXPECT_EQ(statement.text, c.sql);
  }
}

TEST(Placeholders, AreTranslatedOncePerText) {
  const auto first = numbered_statement("SELECT ? + 1");
  const auto again = numbered_statement(std::string("SELECT ? + 1"));
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(first->numbered, "SELECT $1 + 1");
}

}  // namespace
}  // namespace vemra::storage::pg
