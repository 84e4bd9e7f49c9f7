// `db` on PostgreSQL against a lock another session holds and a statement that runs long: every
// wait ends at its limit with a failure, other work goes on, and nothing that failed is committed
// afterwards, not even once the lock has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frame/base/wait.hpp"
#include "storage/postgres/pg_database.hpp"
#include "storage/postgres/pg_schema.hpp"
#include "support/held_lock.hpp"
#include "support/postgres_server.hpp"

namespace vemra::storage::pg {
namespace {

using namespace std::chrono_literals;
using testing::HeldLock;
using testing::single_value;

// A fresh database with the four tables, `db` on it with the options given in its URL; the
// previous `db` comes back at the end.
class LimitedDatabase {
 public:
  explicit LimitedDatabase(const std::string& options = "", std::size_t connections = max_pg_connections,
                           std::chrono::milliseconds connection_wait = connection_wait_limit) {
    static std::atomic<int> made{0};
    url_ = testing::shared_postgres_server().create_database("limits_" + std::to_string(::getpid()) + "_" +
                                                             std::to_string(++made));
    if (auto created = create_pg_tables(url_, [] {}); !created) throw std::runtime_error(created.error().message);
    std::string with_options = url_;
    if (!options.empty()) with_options += "?options=" + escaped(options);
    database_ = std::make_unique<PgDatabase>(with_options, connections, connection_wait);
    previous_ = db;
    db = database_.get();
  }
  ~LimitedDatabase() { db = previous_; }

  const std::string& url() const { return url_; }
  std::string count(const std::string& table) const { return single_value(url_, "SELECT count(*) FROM " + table); }
  // Once every statement the engine sent has ended: a unit that failed would have committed by then.
  std::string count_once_settled(const std::string& table) const {
    EXPECT_TRUE(testing::system_sessions_idle(url_));
    return count(table);
  }
  // Waits until `sessions` of the engine's wait on a lock.
  void wait_for_lock_waits(int sessions) const {
    for (int i = 0; i < 1000 && testing::sessions_waiting_on_a_lock(url_) < sessions; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(testing::sessions_waiting_on_a_lock(url_), sessions);
  }

 private:
  static std::string escaped(const std::string& options) {
    std::string out;
    for (char c : options) out += c == ' ' ? std::string("%20") : c == '=' ? std::string("%3D") : std::string(1, c);
    return out;
  }
  std::string url_;
  std::unique_ptr<PgDatabase> database_;
  Database* previous_ = nullptr;
};

WriteUnit an_order(const std::string& id) {
  return {{"INSERT INTO order_list (order_id, total_price, datetime) VALUES (?, '10', 'now')", params(id)},
          {"INSERT INTO order_lines (order_id, item_id, item_title, item_price, item_quantity) VALUES (?, 1, 'Tea', 2.5, 1)",
           params(id)}};
}

DbResult<std::string> setting_pair() {
  std::string both;
  auto read = wait_for(db->query_one("SELECT current_setting('lock_timeout') || ' ' || current_setting('statement_timeout')",
                                     {}, [&](const Row& row) -> DbResult<void> {
                                       auto text = row.text(0);
                                       if (!text) return fail(text.error());
                                       both = *text;
                                       return {};
                                     }));
  if (!read) return fail(read.error());
  return both;
}

TEST(PgWaitLimits, EverySessionHasBothLimitsAndKeepsAShorterOneItsOptionsGive) {
  const struct {
    std::string options;
    std::string settings;  // lock_timeout, statement_timeout as the server shows them
  } cases[] = {
      {"", "5s 10s"},
      {"-c lock_timeout=2s", "2s 10s"},
      {"--statement-timeout=3000", "5s 3s"},
      {"-cstatement_timeout=250ms -c lock_timeout=100", "100ms 250ms"},
      // The commit's own settings still win over the string's.
      {"-c synchronous_commit=off -c lock_timeout=1s", "1s 10s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    LimitedDatabase database(c.options);
    auto settings = setting_pair();
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(*settings, c.settings);
  }
  LimitedDatabase database("-c synchronous_commit=off");
  std::string synchronous;
  ASSERT_TRUE(wait_for(db->query_one("SHOW synchronous_commit", {}, [&](const Row& row) -> DbResult<void> {
    auto text = row.text(0);
    if (text) synchronous = *text;
    return {};
  })));
  EXPECT_EQ(synchronous, "on");
}

TEST(PgWaitLimits, StatementsThatMeetAHeldLockFailAtTheLockTimeoutAndNothingCommitsOnceItGoes) {
  LimitedDatabase database("-c lock_timeout=300");
  HeldLock lock(database.url(), "LOCK TABLE order_lines");
  // The order row goes in, its line waits for the lock: the unit fails at the line, as a whole.
  auto order = wait_for(db->write(an_order("locked-out")));
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().statement, std::optional<std::size_t>(1));
  EXPECT_NE(order.error().error.message.find("lock timeout"), std::string::npos) << order.error().error.message;
  // A read of the locked table fails the same way; other tables are served meanwhile.
  auto read = wait_for(db->query("SELECT count(*) FROM order_lines", {}, [](Cursor&) { return DbResult<void>{}; }));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("lock timeout"), std::string::npos) << read.error().message;
  EXPECT_TRUE(wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES ('other', 'page')")));
  lock.release();
  EXPECT_EQ(database.count_once_settled("order_list"), "0");
  EXPECT_EQ(database.count("order_lines"), "0");
  EXPECT_TRUE(wait_for(db->write(an_order("after"))));
  EXPECT_EQ(database.count("order_list"), "1");
}

TEST(PgWaitLimits, AStatementThatRunsPastTheStatementTimeoutFailsAndItsUnitCommitsNothing) {
  LimitedDatabase database("-c statement_timeout=300");
  single_value(database.url(),
               "CREATE FUNCTION slow_line() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN PERFORM pg_sleep(3); RETURN NEW; END $$; "
               "CREATE TRIGGER slow_line BEFORE INSERT ON order_lines FOR EACH ROW EXECUTE FUNCTION slow_line(); "
               "SELECT 1");
  auto order = wait_for(db->write(an_order("slow")));
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().statement, std::optional<std::size_t>(1));
  EXPECT_NE(order.error().error.message.find("statement timeout"), std::string::npos) << order.error().error.message;
  EXPECT_EQ(database.count_once_settled("order_list"), "0");
  // The connection serves on.
  EXPECT_TRUE(wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES ('next', 'page')")));
}

TEST(PgWaitLimits, AUnitQueuedBehindAStalledPoolGivesUpAndNeverRunsLater) {
  // One connection, which a statement holds while it waits for the lock, longer than the queue's wait.
  LimitedDatabase database("-c lock_timeout=2000", 1, 200ms);
  HeldLock lock(database.url(), "LOCK TABLE users");
  auto stalled = std::async(std::launch::async, [] {
    return wait_for(db->execute("INSERT INTO users (email, password) VALUES ('stalled', 'x')"));
  });
  database.wait_for_lock_waits(1);
  // A unit for another table waits for that connection, and gives up before it comes free.
  auto queued = wait_for(db->write(an_order("queued")));
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().statement, std::nullopt);
  EXPECT_NE(queued.error().error.message.find("no connection to the database came free within 200 ms"),
            std::string::npos)
      << queued.error().error.message;
  auto first = stalled.get();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message.find("lock timeout"), std::string::npos) << first.error().message;
  // The connection came free after the queued unit gave up: it ran nothing of it.
  lock.release();
  EXPECT_EQ(database.count_once_settled("order_list"), "0");
  EXPECT_EQ(database.count("users"), "0");
  // And it serves the next caller as before.
  EXPECT_TRUE(wait_for(db->write(an_order("after"))));
  EXPECT_EQ(database.count("order_list"), "1");
}

TEST(PgWaitLimits, WaitersThatGetAConnectionInTimeRunAndTheOthersGiveUpEachOnce) {
  // Many callers through few connections, some giving up: each ends exactly once, with a row
  // stored exactly for each one that succeeded.
  LimitedDatabase database("", 2, 300ms);
  single_value(database.url(),
               "CREATE FUNCTION slowish() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN PERFORM pg_sleep(0.05); RETURN NEW; END $$; "
               "CREATE TRIGGER slowish BEFORE INSERT ON pay_urls FOR EACH ROW EXECUTE FUNCTION slowish(); "
               "SELECT 1");
  constexpr int callers = 40;
  std::atomic<int> succeeded{0}, gave_up{0};
  std::mutex lock;
  std::vector<std::string> other_failures;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t)
      threads.emplace_back([&, t] {
        auto done = wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES (?, 'page')",
                                         params("id-" + std::to_string(t))));
        // Giving up: in the queue, or while opening a connection in what was left of the wait.
        const auto gave_up_as = [&](const char* words) { return done.error().message.find(words) != std::string::npos; };
        if (done) ++succeeded;
        else if (gave_up_as("came free") || gave_up_as("timeout expired")) ++gave_up;
        else {
          std::lock_guard guard(lock);
          other_failures.push_back(done.error().message);
        }
      });
  }
  EXPECT_EQ(succeeded + gave_up, callers) << ::testing::PrintToString(other_failures);
  EXPECT_GT(succeeded, 0);
  EXPECT_EQ(database.count_once_settled("pay_urls"), std::to_string(succeeded.load()));
}

// Cancelled while it waits for a synchronous standby, a COMMIT would stay committed on the primary
// and be answered as a success with only a warning, a write the standby never got. The server ends
// statement_timeout before the commit itself, so the limit never cuts that wait: the COMMIT is
// answered once the standby has it, or once the standby is given up.
TEST(PgWaitLimits, ACommitWaitingForTheSynchronousStandbyOutlastsTheStatementLimit) {
  LimitedDatabase database("-c statement_timeout=200");
  testing::StandbyThatNeverAnswers standby(testing::shared_postgres_server());

  auto written = std::async(std::launch::async, [] { return wait_for(db->write(an_order("sync-1"))); });
  // Several times the statement limit: a cut COMMIT would have been answered by now.
  EXPECT_EQ(written.wait_for(1500ms), std::future_status::timeout) << "acknowledged before the standby had it";
  standby.give_up();
  const auto outcome = written.get();
  EXPECT_TRUE(outcome) << outcome.error().error.message;
  EXPECT_EQ(database.count("order_list"), "1");
}

// A readiness check is answered while a read on the same thread waits out a lock another session
// holds: it has a connection of its own, behind no read.
TEST(PgWaitLimits, TheReadinessCheckIsAnsweredWhileAReadWaitsOnALock) {
  LimitedDatabase database("-c lock_timeout=3000");
  HeldLock lock(database.url(), "LOCK TABLE users");
  auto listing = std::async(std::launch::async, [] {
    return wait_for(db->query("SELECT id FROM users ORDER BY id", {}, [](Cursor&) { return DbResult<void>{}; }));
  });
  database.wait_for_lock_waits(1);
  const auto reached = wait_for(db->reach());
  EXPECT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(listing.wait_for(0ms), std::future_status::timeout) << "the check waited behind the locked read";
  EXPECT_FALSE(listing.get()) << "the read fails at its lock_timeout";
}

}  // namespace
}  // namespace vemra::storage::pg
