// A unit whose connection breaks during its COMMIT, on a real server behind a proxy that cuts the
// connection there: the request gets its success reply exactly when the unit committed, and the
// outcome is asked for by the transaction's id, guarded against an id handed out again.
#include "storage/postgres/commit_resolution.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "accounts/registration.hpp"
#include "frame/io/io_executor.hpp"
#include "orders/add_to_cart.hpp"
#include "storage/postgres/pg_database.hpp"
#include "support/commit_cut_proxy.hpp"
#include "support/engine_database.hpp"
#include "support/handler_call.hpp"
#include "support/output_capture.hpp"
#include "support/postgres_server.hpp"

namespace vemra::storage::pg {
namespace {

using testing::CommitCutProxy;
using Cut = CommitCutProxy::Cut;

// Short, so that the case where the outcome stays unknown ends soon.
constexpr std::chrono::milliseconds test_resolution_limit{1000};

const std::string order_row_failed = "Ошибка при сохранении данных в базу данных 1\n";
const std::string account_not_written = "Ошибка записи в базу данных\n";

// A fresh database with the tables, and `db` on it through the proxy.
class CommitCutTest : public ::testing::Test {
 protected:
  CommitCutTest()
      : database_(testing::Engine::postgres),
        proxy_(testing::shared_postgres_server().port()),
        engine_(through_proxy(database_.postgres_url()), max_pg_connections, connection_wait_limit, test_resolution_limit) {
    previous_ = db;
    db = &engine_;
  }
  ~CommitCutTest() override { db = previous_; }

  std::string count(const std::string& table) const {
    return database_.rows("SELECT count(*) FROM " + table)[0][0].text;
  }

  testing::HandlerOutcome order(const std::string& uuid) {
    const std::string cookies = "cart={'cart_items':[{'id':1,'title':'Tea','price':2.5,'quantity':3}]}; uuid=" + uuid +
                                "; total_price=7.5";
    return testing::call_handler(orders::add_to_cart, {.method = "POST", .cookie_fields = {cookies}},
                                 testing::Console::captured);
  }
  testing::HandlerOutcome registration(const std::string& email) {
    return testing::call_handler(accounts::registerHandler,
                                 {.method = "POST", .body = R"({"email":")" + email + R"(","password":"pw"})"},
                                 testing::Console::captured);
  }

  // The database's URL with the proxy's port in place of the server's.
  std::string through_proxy(const std::string& url) const {
    std::string server_port = ":";
    server_port += std::to_string(testing::shared_postgres_server().port());
    server_port += '/';
    const std::size_t at = url.find(server_port);
    std::string proxied = url.substr(0, at);
    proxied += ':';
    proxied += std::to_string(proxy_.port());
    proxied += '/';
    proxied += url.substr(at + server_port.size());
    return proxied;
  }

  testing::EngineDatabase database_;
  CommitCutProxy proxy_;
  PgDatabase engine_;
  Database* previous_ = nullptr;
};

TEST_F(CommitCutTest, TheReplySaysSuccessExactlyWhenTheCutCommitHappened) {
  struct Case {
    const char* name;
    Cut cut;
    bool order;  // an order; otherwise a registration
    int status;
    std::string body;
    const char* rows;
  };
  const Case cases[] = {
      {"order, reply lost", Cut::after_commit, true, 200, "OK", "1"},
      {"order, COMMIT lost", Cut::before_commit, true, 500, order_row_failed, "0"},
      {"account, reply lost", Cut::after_commit, false, 201,
       R"({"email":"a@shop.ru","message":"Пользователь успешно зарегистрирован"})" "\n", "1"},
      {"account, COMMIT lost", Cut::before_commit, false, 500, account_not_written, "0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database_.exec("TRUNCATE order_list, order_lines, users");
    const int cuts_before = proxy_.cuts();
    proxy_.cut_next_commit(c.cut);
    const std::string key = c.order ? "order-" + std::to_string(++n) : "a@shop.ru";
    const auto outcome = c.order ? order(key) : registration(key);
    ASSERT_EQ(proxy_.cuts(), cuts_before + 1) << "the proxy saw no COMMIT";
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.body, c.body);
    // Stored once, whole, or not at all.
    EXPECT_EQ(count(c.order ? "order_list" : "users"), c.rows);
    if (c.order) {
      EXPECT_EQ(count("order_lines"), c.rows);
    }
    // The broken connection is replaced: the next request is served as usual.
    const auto next = c.order ? order(key + "-next") : registration("next-" + key);
    EXPECT_EQ(next.status, c.order ? 200 : 201) << next.body;
  }
}

TEST_F(CommitCutTest, AnOutcomeStillUnknownAtTheLimitFailsTheRequestAndNamesTheOrderInTheLog) {
  // The COMMIT is written but waits, and the transaction stays in progress as long as the server
  // is asked.
  testing::StandbyThatNeverAnswers standby(testing::shared_postgres_server());

  proxy_.cut_next_commit(Cut::after_commit);
  testing::OutputCapture log(2);
  const auto outcome = order("6a1f0e4c-0d5e-4b8e-9f1e-2f2d7c1b9a00");
  const std::string logged = log.finish();
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.body, order_row_failed);
  EXPECT_NE(logged.find("whether it committed is unknown"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(order_list with order_id "6a1f0e4c-0d5e-4b8e-9f1e-2f2d7c1b9a00")"), std::string::npos)
      << logged;

  // Which is what an operator must check: once the standby is given up, the commit completes.
  standby.give_up();
  std::string stored = "0";
  for (int i = 0; i < 100 && stored == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stored = count("order_list");
  }
  EXPECT_EQ(stored, "1");
}

// ---- asking by id, on the server directly --------------------------------------------------

struct ClosePg {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Session = std::unique_ptr<PGconn, ClosePg>;

Session session(const std::string& url) {
  Session s(PQconnectdb(url.c_str()));
  if (PQstatus(s.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(s.get()));
  return s;
}

// The first value of `sql`'s result, on `s`.
std::string value(PGconn* s, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(s, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    throw std::runtime_error(PQresultErrorMessage(result.get()));
  return status == PGRES_TUPLES_OK ? PQgetvalue(result.get(), 0, 0) : "";
}

// On the calling thread's lasting io_context: a question the limit cut short may still be finishing
// there afterwards.
Task<CommitOutcome> ask_here(const std::string& url, const PendingCommit& pending) {
  boost::asio::io_context& io = frame::io_home_of(co_await this_home())->context();
  co_return co_await resolve_commit(io, Resume::where_completed, url, pending, test_resolution_limit);
}

CommitOutcome ask(const std::string& url, const PendingCommit& pending) { return frame::run_to_end(ask_here(url, pending)); }

TEST(ResolveCommit, AnIdCountsAsTheUnitsOnlyWhereNoOtherTransactionCanHaveHadIt) {
  testing::EngineDatabase database(testing::Engine::postgres);
  const std::string url = database.postgres_url();
  const Session s = session(url);
  const std::string timeline = value(s.get(), "SELECT substr(pg_walfile_name(pg_current_wal_insert_lsn()), 1, 8)");
  // A transaction that inserted the payment row 'p1' and committed.
  const std::string committed = value(
      s.get(), "WITH i AS (INSERT INTO pay_urls (uuid, url) VALUES ('p1', 'page') RETURNING 1) "
               "SELECT pg_current_xact_id()::text FROM i");
  // The payment row 'p2', inserted by another transaction.
  value(s.get(), "INSERT INTO pay_urls (uuid, url) VALUES ('p2', 'page')");
  // One that rolled back.
  value(s.get(), "BEGIN");
  const std::string aborted = value(s.get(), "SELECT pg_current_xact_id()::text");
  value(s.get(), "ROLLBACK");
  // One beyond any the server has handed out: never seen.
  const std::string future = std::to_string(std::stoull(committed) + 1000000);

  const InsertedRow payment{"pay_urls", "uuid", 0};
  const InsertedRow order{"order_list", "order_id", 0};
  struct Case {
    const char* name;
    std::string xid;
    std::string timeline;
    std::optional<InsertedRow> row;
    std::string key;
    CommitOutcome expected;
  };
  const Case cases[] = {
      {"the unit's own row carries the id", committed, timeline, payment, "p1", CommitOutcome::committed},
      // As after a failover, where the promoted standby gave a new transaction the unit's id: the
      // id committed, but the unit's row is not there.
      {"the id committed, the unit's row missing", committed, timeline, order, "o1", CommitOutcome::not_committed},
      {"the id committed, the key's row written by another transaction", committed, timeline, payment, "p2",
       CommitOutcome::not_committed},
      {"no row named, the same timeline", committed, timeline, std::nullopt, "", CommitOutcome::committed},
      {"no row named, another timeline", committed, "00000009", std::nullopt, "", CommitOutcome::unknown},
      {"rolled back", aborted, timeline, payment, "p1", CommitOutcome::not_committed},
      {"never handed out", future, timeline, std::nullopt, "", CommitOutcome::not_committed},
  };
  for (const Case& c : cases) {
    const PendingCommit pending{c.xid, c.timeline, c.row, Param(std::string_view(c.key))};
    EXPECT_EQ(ask(url, pending), c.expected) << c.name;
  }
}

TEST(ResolveCommit, ATransactionStillInProgressAtTheLimitIsUnknown) {
  testing::EngineDatabase database(testing::Engine::postgres);
  const Session s = session(database.postgres_url());
  value(s.get(), "BEGIN");
  value(s.get(), "INSERT INTO pay_urls (uuid, url) VALUES ('p1', 'page')");
  const std::string open = value(s.get(), "SELECT pg_current_xact_id()::text");
  const PendingCommit pending{open, "", InsertedRow{"pay_urls", "uuid", 0}, Param(std::string_view("p1"))};
  EXPECT_EQ(ask(database.postgres_url(), pending), CommitOutcome::unknown);
  value(s.get(), "COMMIT");
  EXPECT_EQ(ask(database.postgres_url(), pending), CommitOutcome::committed);
}

}  // namespace
}  // namespace vemra::storage::pg
