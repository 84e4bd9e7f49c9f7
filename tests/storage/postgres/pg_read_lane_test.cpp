// Reads pipelined on a read connection: the same answers as a pooled connection gives, in the
// order sent, and a read connection the server ends is replaced with the reads on it answered.
#include "storage/postgres/pg_read_lane.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame/base/wait.hpp"
#include "storage/postgres/pg_connection.hpp"
#include "storage/postgres/pg_database.hpp"
#include "support/engine_database.hpp"
#include "support/postgres_server.hpp"

namespace vemra::storage::pg {
namespace {

using namespace std::chrono_literals;

// The tests work at two levels. The first ones drive a PgReadLane directly on an IoThread, with
// futures turning its callbacks into answers a test can block on, and compare it with a plain
// PgConnection on the same loop. The later ones read through the global `db` while the server ends
// its sessions, which are found in pg_stat_activity by their application name. There the order
// matters: a slow read must be seen running before its session is ended, or the end would miss it.
testing::PostgresServer& server() { return testing::shared_postgres_server(); }

// A database of its own for each test, also when the tests run again (--gtest_repeat).
std::string fresh_database(const std::string& name) {
  static int made = 0;
  return server().create_database(name + "_" + std::to_string(++made));
}

// An io_context run by a thread of its own, as an I/O thread runs one.
struct IoThread {
  // The member order matters. The guard exists before the thread starts, or run() could find no
  // work and return at once; the thread is destroyed first, so it has joined before the context
  // goes.
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy = boost::asio::make_work_guard(io);
  std::jthread thread{[this] { io.run(); }};
  ~IoThread() {
    busy.reset();
    // Makes run() return even with operations still pending; otherwise the thread's join, which
    // follows this body, could wait on them.
    io.stop();
  }
};

std::future<PgResult<PgRows>> read_on(PgReadLane& lane, std::string_view sql, std::vector<PgParam> params = {}) {
  // Shared with the callback because this function returns before the answer arrives. A callback
  // dropped without a call surfaces as a broken promise in get(), not as an endless wait.
  auto promise = std::make_shared<std::promise<PgResult<PgRows>>>();
  auto answer = promise->get_future();
  lane.read(sql, std::move(params), [promise](PgResult<PgRows> rows) { promise->set_value(std::move(rows)); });
  return answer;
}

// Blocks until the callback has run, which is why the promise can live on the stack. It must not
// be called on the I/O thread itself, which would then wait for its own work.
PgResult<PgRows> run_on(IoThread& thread, PgConnection& connection, std::string_view sql, std::vector<PgParam> params) {
  std::promise<PgResult<PgRows>> promise;
  connection.run(thread.io, sql, std::move(params), [&](PgResult<PgRows> rows) { promise.set_value(std::move(rows)); });
  return promise.get_future().get();
}

// Every cell as text, or "<fail: message>" where reading it fails (NULL, among others).
std::vector<std::vector<std::string>> cells(const PgRows& rows) {
  // A failed cell becomes text as well, so comparing two results also compares how their cells
  // fail.
  std::vector<std::vector<std::string>> out(rows.size());
  for (int r = 0; r < rows.size(); ++r)
    for (int c = 0; c < rows.columns(); ++c) {
      auto text = rows.text(r, c);
      out[r].push_back(text ? *text : "<fail: " + text.error().message + ">");
    }
  return out;
}

TEST(PgReadLane, GivesWhatAPooledConnectionGivesForEachKindOfRead) {
  const std::string url = fresh_database("read_lane_parity");
  // Declared before the connection and the lane, so it is destroyed after both.
  IoThread thread;
  std::promise<PgResult<std::unique_ptr<PgConnection>>> opened;
  PgConnection::open(thread.io, url, [&](auto c) { opened.set_value(std::move(c)); });
  auto pooled = opened.get_future().get();
  ASSERT_TRUE(pooled) << pooled.error().message;
  for (const char* setup : {"CREATE TABLE users (id bigint, email text COLLATE \"C\", password text)",
                            "CREATE TABLE totals (id bigint, total_price jsonb)",
                            "INSERT INTO users VALUES (1, 'a@b.c', 'x'), (2, 'ü\"\\\\@d.e', ''), (3, 'z@z', NULL)",
                            "INSERT INTO totals VALUES (1, '19.99'), (2, '\"abc\"')"})
    ASSERT_TRUE(run_on(thread, **pooled, setup, {}));

  struct Case {
    const char* sql;
    std::vector<PgParam> params;
  };
  // Besides plain rows these cover an empty result, NULLs and three failures. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so a detour through floating point on one side would
  // show.
  const std::vector<Case> cases = {
      {"SELECT id, email, password FROM users ORDER BY id", {}},
      {"SELECT id FROM users WHERE email = ?", {std::string_view("a@b.c")}},
      {"SELECT id FROM users WHERE email = ?", {std::string_view("nobody")}},
      {"SELECT email FROM users WHERE id = ?", {std::int64_t{2}}},
      {"SELECT id FROM totals WHERE total_price = ?", {std::string_view("19.990")}},  // REAL affinity
      {"SELECT id FROM totals WHERE total_price = ?", {std::string_view("abc")}},
      {"SELECT ?::float8, 9007199254740993::bigint, true, NULL", {0.1}},
      {"SELECT EXISTS(SELECT 1 FROM users WHERE email = ?)", {std::string_view("z@z")}},
      {"SELECT id FROM users WHERE email = ?", {std::string_view("a\0b", 3)}},  // refused by the server
      {"SELECT id FROM users WHERE email = ?", {}},                           // a parameter short
      {"SELECT * FROM no_such_table", {}},
  };
  PgReadLane lane(thread.io, url);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto expected = run_on(thread, **pooled, c.sql, c.params);
    auto got = read_on(lane, c.sql, c.params).get();
    ASSERT_EQ(bool(got), bool(expected)) << (got ? expected.error().message : got.error().message);
    if (!expected) {
      // Each connection names its prepared statements in its own series.
      const std::regex name("\"vemra_[a-z_]*[0-9]+\"");
      // With the quoted statement names masked, the rest of the message has to match word for
      // word.
      EXPECT_EQ(std::regex_replace(got.error().message, name, "<name>"),
                std::regex_replace(expected.error().message, name, "<name>"));
      EXPECT_EQ(got.error().sqlstate, expected.error().sqlstate);
      continue;
    }
    EXPECT_EQ(cells(*got), cells(*expected));
  }
}

TEST(PgReadLane, ManyReadsSentAtOnceComeBackEachWithItsOwnAnswerAndAFailureHarmsNoNeighbour) {
  const std::string url = fresh_database("read_lane_order");
  IoThread thread;
  PgReadLane lane(thread.io, url);
  constexpr int reads = 500;
  std::vector<std::future<PgResult<PgRows>>> answers;
  for (int i = 0; i < reads; ++i) {
    // Reads 7, 57, up to 457 divide by i - i = 0: ten failures spread among the 500, all sent
    // before any answer is awaited.
    if (i % 50 == 7) answers.push_back(read_on(lane, "SELECT 1 / (?::bigint - ?::bigint)", {std::int64_t{i}, std::int64_t{i}}));
    else answers.push_back(read_on(lane, "SELECT ?::bigint * 2", {std::int64_t{i}}));
  }
  // Each answer is tied to its index: read 8, right behind the failing 7, must give 16, so answers
  // shifted by one would show.
  for (int i = 0; i < reads; ++i) {
    auto answer = answers[i].get();
    if (i % 50 == 7) {
      ASSERT_FALSE(answer) << i;
      EXPECT_EQ(answer.error().message, "ERROR:  division by zero");
      continue;
    }
    ASSERT_TRUE(answer) << i << ": " << answer.error().message;
    auto doubled = answer->integer(0, 0);
    ASSERT_TRUE(doubled) << doubled.error().message;
    EXPECT_EQ(*doubled, 2 * i);
  }
  // Neither 500 reads at once nor the ten failures left a second connection open.
  EXPECT_EQ(lane.open_connections(), 1u);
}

TEST(PgReadLane, OnlySelectsAreTakenForTheReadConnection) {
  for (const char* read : {"SELECT 1", "  select id FROM users", "\nSELECT(1)"}) EXPECT_TRUE(is_single_read(read)) << read;
  // A read whose connection ends is sent again, so a statement that may write must not pass as
  // one: the WITH here ends in a SELECT but deletes rows.
  for (const char* other : {"INSERT INTO users VALUES (1)", "WITH x AS (DELETE FROM users RETURNING id) SELECT id FROM x",
                            "SELECTED", "select", "", "BEGIN"})
    EXPECT_FALSE(is_single_read(other)) << other;
}

using testing::Engine;
using testing::EngineDatabase;

PgDatabase& engine() { return *static_cast<PgDatabase*>(db); }

// Without an argument this ends pooled and read sessions alike, in whatever database they are;
// only psql's own session is spared. The argument is the start of a LIKE pattern, so % and _ in it
// act as wildcards.
void end_the_engines_sessions(const std::string& only_running = "") {
  server().psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'vemra' "
                "AND pid <> pg_backend_pid()" + (only_running.empty() ? "" : " AND query LIKE '" + only_running + "%'"));
}

// Waits until a session of the engine runs a statement starting with `text`; its pid.
std::string session_running(const std::string& text, const std::string& other_than = "") {
  // Polls every 10 ms for up to 10 s; the sleep is the loop's step, so a pid that is found returns
  // without it.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    // An idle session still shows its last statement in `query`, hence the test on `state`.
    const std::string pid = server().psql("SELECT pid FROM pg_stat_activity WHERE application_name = 'vemra' "
                                          "AND state = 'active' AND query LIKE '" + text + "%'" +
                                          (other_than.empty() ? "" : " AND pid <> " + other_than));
    if (!pid.empty()) return pid;
  }
  throw std::runtime_error("no session of the engine ran " + text);
}

// Runs on its own thread because wait_for blocks, while the test needs to find and end the session
// within the second the statement sleeps. The tag is captured by value, as the caller's string may
// be gone by then.
std::future<DbResult<bool>> slow_read(const std::string& tag) {
  return std::async(std::launch::async, [tag] {
    return wait_for(db->query_one("SELECT pg_sleep(1)::text || ?", params(tag), [](const Row&) {
      return DbResult<void>{};
    }));
  });
}

TEST(PgReadLane, AReadWhoseConnectionIsEndedGoesAgainOnAFreshOneAndASecondEndFailsItCleanly) {
  EngineDatabase database(Engine::postgres);
  {
    auto read = slow_read("once");
    // Returns only once the read is running on the server, so the end hits it in flight.
    const std::string first = session_running("SELECT pg_sleep");
    server().psql("SELECT pg_terminate_backend(" + first + ")");
    auto answer = read.get();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(*answer);
  }
  {
    auto read = slow_read("twice");
    const std::string first = session_running("SELECT pg_sleep");
    server().psql("SELECT pg_terminate_backend(" + first + ")");
    // The repeated read runs in another session. The first pid is excluded because it may still be
    // listed for a moment after its end.
    server().psql("SELECT pg_terminate_backend(" + session_running("SELECT pg_sleep", first) + ")");
    auto answer = read.get();
    ASSERT_FALSE(answer);
    // The stem matches both "terminating" and "terminated".
    EXPECT_NE(answer.error().message.find("terminat"), std::string::npos) << answer.error().message;
  }
  // The next read opens a connection again and is answered.
  auto after = wait_for(db->query_one("SELECT 1", {}, [](const Row&) { return DbResult<void>{}; }));
  ASSERT_TRUE(after) << after.error().message;
}

TEST(PgReadLane, ReadConnectionsEndedUnderLoadAreReplacedAndEveryReadGetsACleanAnswer) {
  EngineDatabase database(Engine::postgres);
  ASSERT_TRUE(wait_for(db->execute("INSERT INTO pay_urls (uuid, url) VALUES ('known', 'page')")));
  std::atomic<bool> stop{false};
  // `failed` counts errors, which are tolerated in small numbers; `wrong` counts what must not
  // happen at all: an error without a message, a missing row or another url.
  std::atomic<int> answered{0}, failed{0}, wrong{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t)
      readers.emplace_back([&] {
        while (!stop) {
          // Fresh for each read, so an earlier read's value cannot stand in for a missing one.
          std::string url;
          auto read = wait_for(db->query_one("SELECT url FROM pay_urls WHERE uuid = ?", params("known"),
                                             [&](const Row& row) -> DbResult<void> {
                                               auto value = row.text(0);
                                               if (value) url = *value;
                                               return DbResult<void>{};
                                             }));
          if (!read) {
            ++failed;
            if (read.error().message.empty()) ++wrong;
          } else if (!*read || url != "page") {
            ++wrong;
          }
          ++answered;
        }
      });
    for (int kill = 0; kill < 10; ++kill) {
      std::this_thread::sleep_for(50ms);
      // Ends every session of the engine, ten times at 50 ms intervals, while the eight readers go
      // on.
      end_the_engines_sessions();
    }
    std::this_thread::sleep_for(50ms);
    // Must be set before the block closes: the readers loop on this flag alone, and their joins
    // would otherwise never finish.
    stop = true;
  }
  EXPECT_EQ(wrong, 0);
  // Guards the ratio below against too few reads. The division is integral: 250 answers would
  // allow at most 24 failures.
  EXPECT_GT(answered, 100);
  // A read fails only when both connections it was sent on were ended: rare against ten ends.
  EXPECT_LT(failed, answered / 10) << failed << " of " << answered;
  // With no more sessions being ended, not even one failure is accepted.
  for (int i = 0; i < 20; ++i) {
    auto read = wait_for(db->query_one("SELECT url FROM pay_urls WHERE uuid = ?", params("known"),
                                       [](const Row&) { return DbResult<void>{}; }));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read);
  }
  // The replacements did not pile up: after ten ends a single read connection is open.
  EXPECT_EQ(engine().open_read_connections(), 1u);
}

}  // namespace
}  // namespace vemra::storage::pg
