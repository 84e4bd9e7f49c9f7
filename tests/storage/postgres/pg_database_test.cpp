// `db` on PostgreSQL, beyond what the handlers show on both engines: its bounded pool of
// connections, connections the server ended, and units that must not commit.
#include "storage/postgres/pg_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/base/wait.hpp"
#include "support/engine_database.hpp"
#include "support/postgres_server.hpp"

namespace vemra::storage::pg {
namespace {

using testing::Engine;
using testing::EngineDatabase;

// Each test builds an EngineDatabase for PostgreSQL and then works through the global `db`,
// blocking on every asynchronous call with wait_for. Stored rows are counted through the fixture,
// so what a call reported is compared with what the table holds. Some tests end the engine's
// sessions or stop the shared server, and the server has to be running again before such a test
// can return. The cast here is unchecked: it holds only while `db` is a PgDatabase.
PgDatabase& engine() { return *static_cast<PgDatabase*>(db); }

std::string count_of(const EngineDatabase& database, const std::string& table) {
  return database.rows("SELECT count(*) FROM " + table)[0][0].text;
}

TEST(PgDatabase, ManyConcurrentStatementsShareAtMostTheLimitOfConnections) {
  EngineDatabase database(Engine::postgres);
  constexpr int threads = 48;
  constexpr int statements_each = 20;
  std::atomic<int> failed{0};
  {
    // The threads join where this block closes, so the checks below it see every insert finished.
    std::vector<std::jthread> callers;
    for (int t = 0; t < threads; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < statements_each; ++i) {
          // The dash keeps the ids distinct: thread 1 with statement 11 gives "1-11", thread 11
          // with statement 1 gives "11-1".
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          auto done = wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES (?, ?)", params(id, "page")));
          failed += !done;
        }
      });
  }
  EXPECT_EQ(failed, 0);
  // 48 * 20 = 960 rows: an insert lost although its call reported success shows up here.
  EXPECT_EQ(count_of(database, "pay_urls"), std::to_string(threads * statements_each));
  EXPECT_LE(engine().open_connections(), max_pg_connections);
  EXPECT_GE(engine().open_connections(), 1u);
}

TEST(PgDatabase, ConnectionsTheServerEndedAreReplacedWithoutAFailure) {
  EngineDatabase database(Engine::postgres);
  // Makes the engine connect before its sessions are ended, and stores the row the reads look for.
  ASSERT_TRUE(wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES ('a', 'page')")));
  // As a restart or an operator would: every session of the engine is ended while idle.
  testing::shared_postgres_server().psql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'vemra' AND pid <> pg_backend_pid()");
  for (int i = 0; i < 20; ++i) {
    bool found = false;
    auto read = wait_for(db->query_one("SELECT url FROM pay_urls WHERE uuid = ?", params("a"), [&](const Row&) {
      found = true;
      return DbResult<void>{};
    }));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(found);
  }
}

TEST(PgDatabase, AUnitStopsAtItsFirstFailingStatementAndCommitsNothing) {
  EngineDatabase database(Engine::postgres);
  auto outcome = wait_for(db->write({{"INSERT INTO pay_urls (uuid, url) VALUES ('kept?', 'page')", {}},
                                     {"INSERT INTO no_such_table VALUES (1)", {}},
                                     {"INSERT INTO pay_urls (uuid, url) VALUES ('after', 'page')", {}}}));
  ASSERT_FALSE(outcome);
  // Statements count from 0, so 1 is the insert into the missing table.
  EXPECT_EQ(outcome.error().statement, std::optional<std::size_t>(1));
  EXPECT_NE(outcome.error().error.message.find("no_such_table"), std::string::npos) << outcome.error().error.message;
  // 'kept?' had gone in before the failure, so a count of 0 shows that it was rolled back.
  EXPECT_EQ(count_of(database, "pay_urls"), "0");
  // The connection it used serves the next unit.
  EXPECT_TRUE(wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES ('next', 'page')")));
  EXPECT_EQ(count_of(database, "pay_urls"), "1");
}

TEST(PgDatabase, AServerThatIsDownFailsEachStatementAndServesAgainOnceItIsBack) {
  EngineDatabase database(Engine::postgres);
  ASSERT_TRUE(wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES ('before', 'page')")));
  auto& server = testing::shared_postgres_server();
  server.stop();
  // The outcome is only checked after start(): a failing ASSERT returns at once and would leave
  // the shared server down for later tests.
  auto down = wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES ('while-down', 'page')"));
  server.start();
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().message.empty());
  EXPECT_TRUE(wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES ('after', 'page')")));
  // 'before' and 'after': the insert reported as failed must not have left a row.
  EXPECT_EQ(database.rows("SELECT uuid FROM pay_urls ORDER BY uuid").size(), 2u);
}

}  // namespace
}  // namespace vemra::storage::pg
