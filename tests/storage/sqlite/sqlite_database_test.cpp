// `db` on SQLite: units of work committed together yet undone alone, every connection set up the
// same way, and the query operations.
#include "storage/sqlite/sqlite_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "frame/base/wait.hpp"
#include "support/temp_database.hpp"

namespace vemra::storage::sqlite {
namespace {

using testing::StoredValue;
using Type = StoredValue::Type;

constexpr std::string_view insert_user = "INSERT INTO users (email, password) VALUES (?, ?)";
constexpr std::string_view insert_line =
    "INSERT INTO order_lines (order_id, item_id, item_title, item_price, item_quantity) VALUES (?, ?, ?, ?, ?)";

std::int64_t count(const testing::TempDatabase& t, const std::string& sql) {
  return std::stoll(t.rows(sql).at(0).at(0).text);
}

// A unit of a line and an account, the account's e-mail taken or not.
WriteUnit line_and_account(const std::string& order, std::int64_t item, const std::string& email) {
  return {{insert_line, params(order, item, std::string_view("t"), 1.5, std::int64_t{1})},
          {insert_user, params(email, std::string_view("x"))}};
}

// The first column of the first row of a query, as text.
DbResult<std::string> first_text(const std::string& sql) {
  std::string seen;
  auto read = wait_for(db->query(sql, ParamList(), [&](Cursor& rows) -> DbResult<void> {
    auto more = rows.next();
    if (!more) return fail(more.error());
    if (!*more) return fail(DbError{"no row"});
    auto text = rows.row().text(0);
    if (!text) return fail(text.error());
    seen = *text;
    return {};
  }));
  if (!read) return fail(read.error());
  return seen;
}

TEST(Database, ConcurrentUnitsAreAllKeptAndAFailingUnitIsUndoneAlone) {
  testing::TempDatabase t;
  constexpr int writers = 64;
  std::atomic<int> kept{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      // Every fourth unit writes a line, then a taken e-mail: its line must not stay.
      const bool clashes = i % 4 == 0;
      const std::string order = "order-" + std::to_string(i);
      const std::string email = clashes ? "taken@example.test" : "user" + std::to_string(i) + "@example.test";
      auto written = wait_for(db->write(line_and_account(order, i, email)));
      (written ? kept : refused)++;
      // Refused at its account, the unit's second statement, with SQLite's own text.
      if (!written) {
        EXPECT_EQ(written.error().statement, std::optional<std::size_t>(1));
        EXPECT_EQ(written.error().error.message, "UNIQUE constraint failed: users.email");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // One of the clashing units came first and was kept; the other fifteen were undone.
  EXPECT_EQ(kept, writers - writers / 4 + 1);
  EXPECT_EQ(refused, writers / 4 - 1);
  EXPECT_EQ(count(t, "SELECT COUNT(*) FROM users"), kept.load());
  // A refused unit's line went with it.
  EXPECT_EQ(count(t, "SELECT COUNT(*) FROM order_lines"), kept.load());
}

// Three units committed together, the middle one refused by the UNIQUE constraint, while the n-th
// statement of the writer fails, for every n and as a plain failure or one that rolled the
// transaction back: whichever step fails, a unit reported kept is in the file whole, and a unit
// reported failed left nothing.
TEST(Database, EveryFailingWriterStatementLeavesExactlyWhatItReports) {
  constexpr std::size_t statements_in_batch = 20;  // BEGIN, 3 x (SAVEPOINT, 2 statements, RELEASE...), COMMIT
  for (const bool rolls_back : {false, true}) {
    for (std::size_t n = 1; n <= statements_in_batch; ++n) {
      const std::string label = "statement " + std::to_string(n) + (rolls_back ? ", rolled back" : "");
      testing::TempDatabase t;
      ASSERT_TRUE(wait_for(db->execute(insert_user, {std::string_view("taken@x"), std::string_view("p")})));

      // Hold the writer, so that the three units gather into one batch.
      t.engine().hold_writer(true);
      t.engine().fail_writer_statement({n, rolls_back});

      const std::string emails[3] = {"a@x", "taken@x", "c@x"};
      UnitResult outcomes[3];
      std::vector<std::thread> writers;
      for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&, i] {
          const std::string order = "order-" + std::to_string(i);
          outcomes[i] = wait_for(db->write(line_and_account(order, i, emails[i])));
        });
        while (t.engine().units_waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
      }
      t.engine().hold_writer(false);
      for (auto& w : writers) w.join();

      EXPECT_FALSE(outcomes[1]) << label;
      for (int i = 0; i < 3; ++i) {
        const std::string order = "order-" + std::to_string(i);
        const auto lines = count(t, "SELECT COUNT(*) FROM order_lines WHERE order_id = '" + order + "'");
        const auto users = count(t, "SELECT COUNT(*) FROM users WHERE email = '" + emails[i] + "' AND password = 'x'");
        EXPECT_EQ(lines, outcomes[i] ? 1 : 0) << label << ", unit " << i;
        EXPECT_EQ(users, outcomes[i] ? 1 : 0) << label << ", unit " << i;
      }
      EXPECT_EQ(count(t, "SELECT COUNT(*) FROM users WHERE email = 'taken@x' AND password = 'p'"), 1) << label;
    }
  }
}

TEST(Database, AFailingUnitReportsSqlitesOwnText) {
  testing::TempDatabase t;
  ASSERT_TRUE(wait_for(db->execute(insert_user, {std::string_view("a@x"), std::string_view("p")})));
  auto again = wait_for(db->execute(insert_user, {std::string_view("a@x"), std::string_view("q")}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "UNIQUE constraint failed: users.email");
  EXPECT_EQ(t.rows("SELECT email, password FROM users"),
            (std::vector<testing::StoredRow>{{{Type::text, "a@x"}, {Type::text, "p"}}}));
}

TEST(Database, ParametersKeepTheirKinds) {
  testing::TempDatabase t;
  ASSERT_TRUE(wait_for(db->execute("INSERT INTO order_list VALUES (?, ?, ?)",
                                   {std::string_view(""), std::string_view("12.5"), std::string_view("abc")})));
  ASSERT_TRUE(wait_for(db->execute("INSERT INTO order_list VALUES (?, ?, ?)",
                                   {std::string_view("k"), std::string_view("abc"), std::string_view("")})));
  EXPECT_EQ(t.rows("SELECT order_id, total_price, datetime FROM order_list ORDER BY order_id"),
            (std::vector<testing::StoredRow>{{{Type::text, ""}, {Type::real, "12.5"}, {Type::text, "abc"}},
                                             {{Type::text, "k"}, {Type::text, "abc"}, {Type::text, ""}}}));
}

TEST(Database, EveryConnectionIsSetUpTheSameWay) {
  testing::TempDatabase t;
  // The three reads hold their connections at once, so these are three connections.
  constexpr int at_once = 3;
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  std::vector<std::string> seen(at_once);
  const char* pragmas[at_once] = {"PRAGMA busy_timeout", "PRAGMA synchronous", "PRAGMA locking_mode"};
  for (int i = 0; i < at_once; ++i) {
    readers.emplace_back([&, i] {
      ASSERT_TRUE(wait_for(db->query(pragmas[i], ParamList(), [&](Cursor& rows) -> DbResult<void> {
        ++inside;
        while (inside < at_once) std::this_thread::yield();
        if (!*rows.next()) return fail(DbError{"no row"});
        seen[i] = *rows.row().text(0);
        return {};
      })));
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"5000", "1", "normal"}));
  EXPECT_EQ(*first_text("PRAGMA foreign_keys"), "0");
}

TEST(Database, QueryOneTellsNoRowFromARow) {
  testing::TempDatabase t;
  ASSERT_TRUE(wait_for(db->execute(insert_user, {std::string_view("a@x"), std::string_view("p")})));
  std::string seen;
  auto read = [&](const Row& row) -> DbResult<void> {
    auto email = row.text(0);
    if (!email) return fail(email.error());
    seen = *email;
    return {};
  };
  auto found = wait_for(db->query_one("SELECT email FROM users WHERE email = ?", {std::string_view("a@x")}, read));
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(seen, "a@x");
  auto missing = wait_for(db->query_one("SELECT email FROM users WHERE email = ?", {std::string_view("A@x")}, read));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(wait_for(db->query_one("SELECT nothing FROM nowhere", ParamList(), read)));
}

TEST(Database, RowsConvertOnlyWhatTheyHold) {
  testing::TempDatabase t;
  ASSERT_TRUE(wait_for(db->query("SELECT 7, '8', 'x', NULL, 2.5", ParamList(), [](Cursor& cursor) -> DbResult<void> {
    EXPECT_TRUE(*cursor.next());
    const Row row = cursor.row();
    EXPECT_EQ(*row.integer(0), 7);
    EXPECT_EQ(*row.integer(1), 8);
    EXPECT_FALSE(row.integer(2));
    EXPECT_FALSE(row.integer(3));
    EXPECT_FALSE(row.text(3));
    EXPECT_EQ(*row.text(0), "7");
    EXPECT_EQ(*row.real(4), 2.5);
    EXPECT_FALSE(*cursor.next());
    return {};
  })));
}

TEST(Database, ReadsGoOnWhileWritesCommit) {
  testing::TempDatabase t;
  std::atomic<bool> done{false};
  std::atomic<int> failed_reads{0};
  std::thread reader([&] {
    while (!done)
      if (!first_text("SELECT COUNT(*) FROM users")) ++failed_reads;
  });
  for (int i = 0; i < 200; ++i) {
    const std::string email = std::to_string(i) + "@example.test";
    ASSERT_TRUE(wait_for(db->execute(insert_user, {std::string_view(email), std::string_view("p")})));
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed_reads, 0);
  EXPECT_EQ(count(t, "SELECT COUNT(*) FROM users"), 200);
}

}  // namespace
}  // namespace vemra::storage::sqlite
