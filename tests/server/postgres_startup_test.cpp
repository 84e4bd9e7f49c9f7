// Start-up of the real binary on PostgreSQL: the same lines as on the SQLite file, no file, the
// tables where they are missing, and fatal exits that never show the password.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include <csignal>
#include <thread>

#include "support/exchanges.hpp"
#include "support/postgres_server.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"
#include "support/server_process.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

PostgresServer& server() { return shared_postgres_server(); }

ServerOptions on_postgres(const std::string& url) {
  ServerOptions options;
  options.env["VEMRA_DATABASE_URL"] = url;
  return options;
}

TEST(PostgresStartup, SeveralProcessesOnAnEmptyDatabaseCreateTheTablesOnceAndWriteNoFile) {
  const std::string url = server().url();  // empty: nothing else in this program uses it
  std::vector<std::unique_ptr<ServerProcess>> processes;
  for (int i = 0; i < 3; ++i) {
    ServerOptions options = on_postgres(url);
    options.wait_until_listening = false;
    processes.push_back(std::make_unique<ServerProcess>(options));
  }
  for (auto& process : processes) {
    const std::string started = "Vemra-сервер запущен на порту " + std::to_string(process->port()) + "\n";
    ASSERT_TRUE(process->wait_for_output(started, 20s)) << process->standard_error();
    EXPECT_EQ(process->standard_output(), start_output(process->port()));
    // The one line that says it serves, and nothing else.
    ASSERT_TRUE(process->wait_for_output("no admin port\n", 20s, true)) << process->standard_error();
    const std::string err = process->standard_error();
    EXPECT_EQ(err.size() > 20 ? err.substr(20) : err, "vemra-api: serving on port " + std::to_string(process->port()) +
                                                          " (pid " + std::to_string(process->pid()) + "), no admin port\n");
    EXPECT_FALSE(std::filesystem::exists(process->dir() + "/KESTAL.db"));
  }
  // The columns in the SQLite schema's order: order_list is written without naming them.
  EXPECT_EQ(server().psql("SELECT table_name || '.' || string_agg(column_name, ',' ORDER BY ordinal_position) "
                          "FROM information_schema.columns WHERE table_schema = 'public' "
                          "GROUP BY table_name ORDER BY table_name"),
            "order_lines.line_id,order_id,item_id,item_title,item_price,item_quantity\n"
            "order_list.order_id,total_price,datetime\n"
            "pay_urls.uuid,url\n"
            "users.id,email,password");

  // Tables that are there already are left as they are.
  ServerProcess again(on_postgres(url));
  EXPECT_EQ(again.standard_output(), start_output(again.port()));
}

TEST(PostgresStartup, AServerThatCannotBeUsedIsFatalWithLibpqsReasonAndNoPassword) {
  const std::string secret = "Sec" + server().password() + "ret";
  const std::string port = std::to_string(server().port());
  const struct {
    std::string url;
    std::string line;  // what the fatal log line holds
  } cases[] = {
      {"postgresql://vemra:" + secret + "@127.0.0.1:" + port + "/vemra",
       " Ошибка при создании таблицы:connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL:  password authentication failed for user \"vemra\""},
      {"host=127.0.0.1 port=" + std::to_string(free_port()) + " user=vemra password=" + secret,
       " Ошибка при создании таблицы:connection to server at \"127.0.0.1\", port "},
      {"host=127.0.0.1 password=" + secret + " colour=blue", " Ошибка подключения к базе данных:invalid connection option \"****\""},
      {"postgresql://vemra:" + secret + "@127.0.0.1:" + port + "/vemra?colour=blue",
       " Ошибка подключения к базе данных:invalid URI query parameter: \"****\""},
      // Options that would let a request wait past the balancer in front.
      {"host=127.0.0.1 port=" + port + " user=vemra password=" + secret + " options='-c lock_timeout=0'",
       " Ошибка подключения к базе данных:options: lock_timeout=0 turns off this system's limit of 5000 ms"},
      {"postgresql://vemra:" + secret + "@127.0.0.1:" + port + "/vemra?options=-c%20statement_timeout%3D1min",
       " Ошибка подключения к базе данных:options: statement_timeout=1min is longer than this system's limit of "
       "10000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ServerOptions options = on_postgres(c.url);
    options.wait_until_listening = false;
    ServerProcess process(options);
    EXPECT_EQ(process.wait_exit(20s), 1);
    const std::string out = process.standard_output(), err = process.standard_error();
    EXPECT_EQ(out.find("Vemra-сервер запущен"), std::string::npos) << out;
    EXPECT_EQ(out.find("База данных готова к работе."), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(process.dir() + "/KESTAL.db"));
  }
}

TEST(PostgresStartup, AnEmptySettingMeansTheFile) {
  ServerProcess process(on_postgres(""));
  EXPECT_EQ(process.standard_output(), start_output(process.port()));
  EXPECT_TRUE(std::filesystem::exists(process.dir() + "/KESTAL.db"));
}

// A stop on PostgreSQL: the pool's connections close while the process still runs, and none of
// its sessions is left on the server.
TEST(PostgresStartup, AStopServesWhatItReadAndClosesThePoolsConnections) {
  const std::string url = server().create_database("stop_closes_pool");
  ServerProcess process(on_postgres(url));
  std::vector<std::string> orders;
  for (int i = 0; i < 8; ++i) orders.push_back(order_request(random_uuid(), {{1, "Tea", 2.5, 3}}));
  for (const RawReply& reply : exchange_concurrently(process.port(), orders, 30s)) EXPECT_EQ(reply.body, "OK");
  EXPECT_NE(server().psql("SELECT count(*) FROM pg_stat_activity WHERE datname = 'stop_closes_pool'"), "0");
  process.send_signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(20s), 0) << process.standard_error();
  EXPECT_NE(process.standard_error().find("stopped on SIGTERM: every request served\n"), std::string::npos);
  // The server ends a session as soon as its client says goodbye; give it a moment.
  std::string sessions;
  for (int i = 0; i < 100 && (sessions = server().psql(
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = 'stop_closes_pool'")) != "0";
       ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sessions, "0");
}

}  // namespace
}  // namespace vemra::testing
