// One non-blocking libpq connection and the schema, against a real PostgreSQL server that this
// test program starts for itself.
#include "storage/postgres/pg_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "storage/postgres/pg_schema.hpp"
#include "support/postgres_server.hpp"
#include "support/server_process.hpp"

namespace vemra::storage::pg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vemra::testing::PostgresServer;

PostgresServer& server() { return vemra::testing::shared_postgres_server(); }

// Runs `io` until the operation that `start` begins has called back; its outcome. The callback
// must not come from inside the call that started the operation.
template <class T>
T finish(boost::asio::io_context& io, const std::function<void(Callback<T>)>& start) {
  std::optional<T> outcome;
  bool started = false;
  start([&](T value) {
    EXPECT_TRUE(started) << "called back inside the call that started the operation";
    outcome.emplace(std::move(value));
  });
  started = true;
  io.restart();
  while (!outcome)
    if (io.run_one() == 0) throw std::runtime_error("the io_context ran out of work before the callback");
  return std::move(*outcome);
}

using Opened = PgResult<std::unique_ptr<PgConnection>>;

Opened open(boost::asio::io_context& io, const std::string& conninfo) {
  return finish<Opened>(io, [&](Callback<Opened> done) { PgConnection::open(io, conninfo, std::move(done)); });
}

std::unique_ptr<PgConnection> connect(boost::asio::io_context& io) {
  auto opened = open(io, server().url());
  if (!opened) throw std::runtime_error("open: " + opened.error().message);
  return std::move(*opened);
}

PgResult<PgRows> run(boost::asio::io_context& io, PgConnection& connection, std::string_view sql,
                     std::vector<PgParam> params = {}) {
  return finish<PgResult<PgRows>>(
      io, [&](Callback<PgResult<PgRows>> done) { connection.run(io, sql, std::move(params), std::move(done)); });
}

PgRows must_run(boost::asio::io_context& io, PgConnection& connection, std::string_view sql,
                std::vector<PgParam> params = {}) {
  auto ran = run(io, connection, sql, std::move(params));
  if (!ran) throw std::runtime_error(std::string(sql) + ": " + ran.error().message);
  return std::move(*ran);
}

std::string text(const PgRows& rows, int row = 0, int column = 0) {
  auto value = rows.text(row, column);
  if (!value) throw std::runtime_error("text: " + value.error().message);
  return *value;
}

PgResult<void> create_table(boost::asio::io_context& io, PgConnection& connection, const PgTable& table) {
  return finish<PgResult<void>>(
      io, [&](Callback<PgResult<void>> done) { create_pg_table(connection, io, table, std::move(done)); });
}

void drop_schema() {
  server().psql("DROP TABLE IF EXISTS pay_urls, order_list, order_lines, users CASCADE; "
                "DROP FUNCTION IF EXISTS users_take_id()");
}

void create_schema(boost::asio::io_context& io, PgConnection& connection) {
  for (const PgTable& table : pg_tables)
    if (auto created = create_table(io, connection, table); !created)
      throw std::runtime_error(std::string(table.name) + ": " + created.error().message);
}

// ---- opening ----------------------------------------------------------------------------------

TEST(PgConnectionOpen, TakesBothFormsOfConnectionStringAndSetsUpTheSession) {
  boost::asio::io_context io;
  // A database default that would weaken durability is overridden by the session's own setting.
  server().psql("ALTER DATABASE vemra SET synchronous_commit = off");
  for (const std::string& conninfo : {server().url(), server().keyword_url()}) {
    auto opened = open(io, conninfo);
    ASSERT_TRUE(opened) << opened.error().message;
    PgConnection& connection = **opened;
    EXPECT_EQ(text(must_run(io, connection, "SELECT current_user")), "vemra");
    EXPECT_EQ(text(must_run(io, connection, "SHOW synchronous_commit")), "on");
    EXPECT_EQ(text(must_run(io, connection, "SHOW client_encoding")), "UTF8");
    EXPECT_EQ(text(must_run(io, connection, "SHOW extra_float_digits")), "1");
    EXPECT_FALSE(connection.broken());
  }
  server().psql("ALTER DATABASE vemra RESET synchronous_commit");
}

TEST(PgConnectionOpen, FailsWithLibpqsReasonAndNeverThePassword) {
  boost::asio::io_context io;
  const std::string wrong = "wrong" + server().password();
  const std::string port = std::to_string(server().port());
  const struct {
    std::string conninfo;
    std::string reason;
  } cases[] = {
      {"postgresql://vemra:" + wrong + "@127.0.0.1:" + port + "/vemra", "password authentication failed for user \"vemra\""},
      {"host=127.0.0.1 port=" + port + " dbname=vemra user=vemra password=" + wrong,
       "password authentication failed for user \"vemra\""},
      // Password authentication is really required over TCP: no password, no session.
      {"postgresql://vemra@127.0.0.1:" + port + "/vemra", "no password supplied"},
      {"postgresql://vemra:" + wrong + "@127.0.0.1:" + std::to_string(vemra::testing::free_port()) + "/vemra",
       "Connection refused"},
      {"postgresql://vemra:" + wrong + "@[::1/vemra", "IPv6 host address"},
      {"host=127.0.0.1 password=" + wrong + " bogus=1", "invalid connection option"},
  };
  for (const auto& c : cases) {
    auto opened = open(io, c.conninfo);
    ASSERT_FALSE(opened) << c.conninfo;
    EXPECT_THAT(opened.error().message, HasSubstr(c.reason)) << c.conninfo;
    EXPECT_THAT(opened.error().message, Not(HasSubstr(wrong))) << c.conninfo;
    EXPECT_THAT(opened.error().message, Not(HasSubstr(server().password()))) << c.conninfo;
    EXPECT_NE(opened.error().message.back(), '\n');
    EXPECT_TRUE(opened.error().connection_broken) << c.conninfo;
  }
}

// A server that takes the connection and never answers: the open gives up at connect_timeout.
TEST(PgConnectionOpen, AServerThatNeverAnswersFailsAtTheConnectTimeout) {
  boost::asio::io_context io;
  // Listening without accepting: the kernel completes the handshake, and nothing ever replies.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(silent.local_endpoint().port());
  const auto started = std::chrono::steady_clock::now();
  auto opened = open(io, "host=127.0.0.1 port=" + port + " dbname=vemra user=vemra password=x connect_timeout=2");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "timeout expired");
  EXPECT_TRUE(opened.error().connection_broken);
  EXPECT_GE(waited, std::chrono::seconds(2));
}

// A failover manager's multi-host URI whose first host has gone silent (its machine lost): that host
// costs one connect_timeout, and the open goes on to the next, as libpq's own blocking open does.
// One limit for the whole open would end it at the silent host, and no connection would ever reach
// the new primary behind it.
TEST(PgConnectionOpen, EachHostOfAMultiHostStringGetsItsOwnConnectTimeout) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  const std::string server_port = std::to_string(server().port());
  const std::string credentials = "vemra:" + server().password();

  const auto started = std::chrono::steady_clock::now();
  auto opened = open(io, "postgresql://" + credentials + "@127.0.0.1:" + silent_port + ",127.0.0.1:" + server_port +
                             "/vemra?connect_timeout=2&target_session_attrs=read-write");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(must_run(io, **opened, "SELECT 1", {}).size(), 1);

  // When every host fails, the reason names each, in the string's order, without the password.
  const std::string refusing_port = std::to_string(vemra::testing::free_port());
  auto failed = open(io, "host=127.0.0.1,127.0.0.1 port=" + silent_port + "," + refusing_port +
                             " dbname=vemra user=vemra password=" + server().password() + " connect_timeout=2");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("timeout expired; "));
  EXPECT_THAT(failed.error().message, HasSubstr("Connection refused"));
  EXPECT_THAT(failed.error().message, Not(HasSubstr(server().password())));
  EXPECT_TRUE(failed.error().connection_broken);
}

// ---- statements -------------------------------------------------------------------------------

TEST(PgConnectionRun, SendsEachKindOfParameterAsItIs) {
  boost::asio::io_context io;
  auto connection = connect(io);
  const std::string long_text(100000, 'x');  // more than one socket write
  PgRows rows = must_run(io, *connection,
                         "SELECT ?::text, ?::bigint, ?::double precision, ?::text IS NULL, length(?::text), '?', "
                         "length(?::text)",
                         {std::string_view("héllo ?"), std::int64_t{-9007199254740993}, 0.1, std::string_view(""),
                          std::string_view(""), std::string_view(long_text)});
  EXPECT_EQ(text(rows, 0, 0), "héllo ?");
  EXPECT_EQ(rows.integer(0, 1).value(), -9007199254740993);
  EXPECT_EQ(rows.real(0, 2).value(), 0.1);
  EXPECT_EQ(rows.integer(0, 3).value(), 0) << "an empty text is no NULL";
  EXPECT_EQ(rows.integer(0, 4).value(), 0);
  EXPECT_EQ(text(rows, 0, 5), "?") << "a question mark inside a literal is no placeholder";
  EXPECT_EQ(rows.integer(0, 6).value(), 100000);

  // A text that PostgreSQL cannot hold is refused by the server, not cut short on the way.
  auto refused = run(io, *connection, "SELECT ?::text", {std::string_view("a\0b", 3)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sqlstate, "22021") << refused.error().message;
  EXPECT_FALSE(refused.error().connection_broken);
}

TEST(PgConnectionRun, ReadsColumnsAsTheSqliteEngineDoes) {
  boost::asio::io_context io;
  auto connection = connect(io);
  PgRows rows = must_run(io, *connection,
                         "SELECT 12::bigint, '12'::text, '12a'::text, 2.5::double precision, NULL::text, true, false, "
                         "'\"a\\\"b\"'::jsonb, '19.99'::jsonb");
  const struct {
    int column;
    std::optional<std::int64_t> integer;
    std::optional<double> real;
    std::optional<std::string> text;
  } expected[] = {
      {0, 12, 12.0, "12"},
      {1, 12, std::nullopt, "12"},
      {2, std::nullopt, std::nullopt, "12a"},
      {3, std::nullopt, 2.5, "2.5"},
      {4, std::nullopt, std::nullopt, std::nullopt},
      {5, 1, 1.0, "1"},  // SELECT EXISTS(...) is a boolean here and an integer in SQLite
      {6, 0, 0.0, "0"},
      {7, std::nullopt, std::nullopt, "a\"b"},  // a JSON string reads as the text it holds
      {8, std::nullopt, 19.99, "19.99"},        // a JSON number as the REAL it stands for
  };
  for (const auto& e : expected) {
    const auto integer = rows.integer(0, e.column);
    const auto real = rows.real(0, e.column);
    const auto text = rows.text(0, e.column);
    EXPECT_EQ(integer.ok(), e.integer.has_value()) << "column " << e.column;
    EXPECT_EQ(real.ok(), e.real.has_value()) << "column " << e.column;
    EXPECT_EQ(text.ok(), e.text.has_value()) << "column " << e.column;
    if (integer && e.integer) {
      EXPECT_EQ(*integer, *e.integer) << "column " << e.column;
    }
    if (real && e.real) {
      EXPECT_EQ(*real, *e.real) << "column " << e.column;
    }
    if (text && e.text) {
      EXPECT_EQ(*text, *e.text) << "column " << e.column;
    }
  }
}

TEST(PgConnectionRun, PreparesEachTextOncePerConnection) {
  boost::asio::io_context io;
  auto connection = connect(io);
  for (std::int64_t i = 0; i < 3; ++i)
    EXPECT_EQ(must_run(io, *connection, "SELECT ?::bigint + 1", {i}).integer(0, 0).value(), i + 1);
  constexpr std::string_view prepared_here =
      "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT $1::bigint + 1'";
  EXPECT_EQ(must_run(io, *connection, prepared_here).integer(0, 0).value(), 1);
  // Another connection prepares for itself.
  auto other = connect(io);
  EXPECT_EQ(must_run(io, *other, prepared_here).integer(0, 0).value(), 0);
}

TEST(PgConnectionRun, AFailureIsPostgresqlsOwnTextAndTheConnectionGoesOn) {
  boost::asio::io_context io;
  auto connection = connect(io);
  auto syntax = run(io, *connection, "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message, "ERROR:  syntax error at or near \"SELEC\"");
  EXPECT_EQ(syntax.error().sqlstate, "42601");
  EXPECT_FALSE(syntax.error().connection_broken);

  // A statement that could not be prepared is prepared again next time.
  server().psql("DROP TABLE IF EXISTS later");
  auto missing = run(io, *connection, "SELECT count(*) FROM later");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "ERROR:  relation \"later\" does not exist");
  server().psql("CREATE TABLE later (x int); GRANT SELECT ON later TO vemra");
  EXPECT_EQ(must_run(io, *connection, "SELECT count(*) FROM later").integer(0, 0).value(), 0);
  server().psql("DROP TABLE later");
}

TEST(PgConnectionRun, ATransactionKeepsAllItsStatementsOrNone) {
  boost::asio::io_context io;
  auto connection = connect(io);
  must_run(io, *connection, "CREATE TEMPORARY TABLE unit (x bigint)");
  must_run(io, *connection, "BEGIN");
  EXPECT_TRUE(connection->in_transaction());
  must_run(io, *connection, "INSERT INTO unit VALUES (?)", {std::int64_t{1}});
  must_run(io, *connection, "ROLLBACK");
  EXPECT_FALSE(connection->in_transaction());
  must_run(io, *connection, "BEGIN");
  must_run(io, *connection, "INSERT INTO unit VALUES (?)", {std::int64_t{2}});
  must_run(io, *connection, "COMMIT");
  EXPECT_EQ(text(must_run(io, *connection, "SELECT string_agg(x::text, ',') FROM unit")), "2");
}

// The owner lets a connection go while its statement waits for the server: the statement fails
// at once, without waiting for the server's answer.
TEST(PgConnectionRun, AConnectionLetGoMidStatementFailsItsStatement) {
  boost::asio::io_context io;
  auto connection = connect(io);
  std::optional<PgResult<PgRows>> outcome;
  connection->run(io, "SELECT pg_sleep(30)", {}, [&](PgResult<PgRows> rows) { outcome.emplace(std::move(rows)); });
  io.restart();
  io.run_for(std::chrono::milliseconds(200));  // sent, and waiting for the answer
  ASSERT_FALSE(outcome);
  const auto let_go = std::chrono::steady_clock::now();
  connection.reset();
  while (!outcome)
    if (io.run_one() == 0) FAIL() << "the io_context ran out of work before the callback";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message, "connection closed while a statement was in progress");
  EXPECT_LT(std::chrono::steady_clock::now() - let_go, std::chrono::seconds(5));
}

TEST(PgConnectionRun, CallbacksRunOnTheIoContextsThread) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const auto io_thread = runner.get_id();
  std::promise<std::unique_ptr<PgConnection>> opened;
  PgConnection::open(io, server().url(), [&](Opened result) {
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
    opened.set_value(result ? std::move(*result) : nullptr);
  });
  auto connection = opened.get_future().get();
  ASSERT_TRUE(connection);
  std::promise<bool> ran;
  connection->run(io, "SELECT 1", {}, [&](PgResult<PgRows> result) {
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
    ran.set_value(result.ok());
  });
  EXPECT_TRUE(ran.get_future().get());

  // Let go while a statement waits for the server: its callback still comes, with an error, so
  // that whoever waits for it is not left waiting.
  std::promise<PgResult<PgRows>> abandoned;
  connection->run(io, "SELECT pg_sleep(30)", {}, [&](PgResult<PgRows> result) { abandoned.set_value(std::move(result)); });
  connection.reset();
  auto outcome = abandoned.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "connection closed while a statement was in progress");
  work.reset();
  runner.join();
}

TEST(PgConnectionRun, AConnectionWhoseServerRestartedReportsBroken) {
  boost::asio::io_context io;
  auto connection = connect(io);
  must_run(io, *connection, "SELECT 1");
  server().stop();
  server().start();
  auto after = run(io, *connection, "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().connection_broken) << after.error().message;
  EXPECT_TRUE(connection->broken());
  // What replaces it serves.
  auto fresh = connect(io);
  EXPECT_EQ(must_run(io, *fresh, "SELECT 1").integer(0, 0).value(), 1);
}

// ---- the schema -------------------------------------------------------------------------------

TEST(PgSchema, HasSqlitesTablesColumnsAndOrderAndIsCreatedOnlyWhereMissing) {
  drop_schema();
  boost::asio::io_context io;
  auto connection = connect(io);
  create_schema(io, *connection);
  must_run(io, *connection, "INSERT INTO pay_urls (uuid, url) VALUES (?, ?)", {std::string_view("u"), std::string_view("p")});
  create_schema(io, *connection);
  EXPECT_EQ(server().psql("SELECT uuid || ' ' || url FROM pay_urls"), "u p") << "an existing table stays untouched";
  EXPECT_EQ(server().psql("SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || "
                          "coalesce(' ' || collation_name, '') || ' ' || is_nullable, E'\\n' "
                          "ORDER BY table_name, ordinal_position) FROM information_schema.columns "
                          "WHERE table_schema = 'public'"),
            "order_lines.line_id bigint NO\n"
            "order_lines.order_id text C NO\n"
            "order_lines.item_id bigint NO\n"
            "order_lines.item_title text C NO\n"
            "order_lines.item_price double precision NO\n"
            "order_lines.item_quantity bigint NO\n"
            "order_list.order_id text C NO\n"
            "order_list.total_price jsonb NO\n"
            "order_list.datetime text C NO\n"
            "pay_urls.uuid text C NO\n"
            "pay_urls.url text C NO\n"
            "users.id bigint NO\n"
            "users.email text C NO\n"
            "users.password text C NO");
  // SQLite never enforces the foreign key it declares: an order line without its order is kept.
  must_run(io, *connection,
           "INSERT INTO order_lines (order_id, item_id, item_title, item_price, item_quantity) VALUES (?, ?, ?, ?, ?)",
           {std::string_view("no such order"), std::int64_t{7}, std::string_view("Tea"), 7.5, std::int64_t{2}});
  EXPECT_EQ(server().psql("SELECT line_id FROM order_lines"), "1");
}

TEST(PgSchema, IsCreatedOnceWhenSeveralProcessesStartTogether) {
  drop_schema();
  boost::asio::io_context io;
  constexpr int starting = 8;
  std::vector<std::unique_ptr<PgConnection>> connections;
  for (int i = 0; i < starting; ++i) connections.push_back(connect(io));
  // Every connection creates the four tables in order, all at the same time.
  std::vector<std::string> failures;
  int finished = 0;
  std::function<void(int, std::size_t)> next = [&](int who, std::size_t table) {
    if (table == std::size(pg_tables)) return void(++finished);
    create_pg_table(*connections[who], io, pg_tables[table], [&, who, table](PgResult<void> created) {
      if (!created) failures.push_back(created.error().message);
      next(who, table + 1);
    });
  };
  for (int i = 0; i < starting; ++i) next(i, 0);
  io.restart();
  io.run();
  EXPECT_EQ(finished, starting);
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(server().psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "4");
}

TEST(PgSchema, TotalPriceKeepsTheCookiesTextAsSqlitesRealAffinityWould) {
  drop_schema();
  boost::asio::io_context io;
  auto connection = connect(io);
  create_schema(io, *connection);
  const struct {
    std::string sent;
    std::string json_type;
    std::string stored;  // total_price as jsonb text
  } cases[] = {
      {"19.99", "number", "19.99"}, {"19.990", "number", "19.99"}, {"12", "number", "12"},
      {" 12 ", "number", "12"},     {"1e5", "number", "100000"},   {"-0.5", "number", "-0.5"},
      {".5", "number", "0.5"},      {"5.", "number", "5"},         {"+3", "number", "3"},
      {"0x10", "string", "\"0x10\""}, {"1e", "string", "\"1e\""}, {"abc", "string", "\"abc\""},
      {"", "string", "\"\""},       {"1 000", "string", "\"1 000\""},
  };
  int order = 0;
  for (const auto& c : cases) {
    const std::string id = "order-" + std::to_string(++order);
    must_run(io, *connection, "INSERT INTO order_list VALUES (?, ?, ?)",
             {std::string_view(id), std::string_view(c.sent), std::string_view("2024-05-31 14:07:09")});
    EXPECT_EQ(server().psql("SELECT jsonb_typeof(total_price) || ' ' || total_price::text FROM order_list "
                            "WHERE order_id = '" + id + "'"),
              c.json_type + " " + c.stored)
        << '"' << c.sent << '"';
    PgRows read = must_run(io, *connection, "SELECT total_price FROM order_list WHERE order_id = ?", {std::string_view(id)});
    if (c.json_type == "number") {
      EXPECT_EQ(read.real(0, 0).value(), std::stod(c.stored)) << '"' << c.sent << '"';
    } else {
      EXPECT_FALSE(read.real(0, 0)) << '"' << c.sent << '"';
      EXPECT_EQ(text(read), c.sent);
    }
  }
}

TEST(PgSchema, ATakenEmailIsAUniqueViolationThatUsesUpNoId) {
  drop_schema();
  boost::asio::io_context io;
  auto connection = connect(io);
  create_schema(io, *connection);
  constexpr std::string_view insert_user = "INSERT INTO users (email, password) VALUES (?, ?)";
  must_run(io, *connection, insert_user, {std::string_view("a@example.test"), std::string_view("h1")});
  auto taken = run(io, *connection, insert_user, {std::string_view("a@example.test"), std::string_view("h2")});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "ERROR:  duplicate key value violates unique constraint \"users_email_key\"");
  EXPECT_EQ(taken.error().sqlstate, "23505");
  EXPECT_FALSE(taken.error().connection_broken);
  // Byte for byte: another letter case is another address.
  must_run(io, *connection, insert_user, {std::string_view("A@example.test"), std::string_view("h3")});

  // The same new address from several sessions at once: one account, and no id used up.
  constexpr int racing = 6;
  std::vector<std::unique_ptr<PgConnection>> sessions;
  for (int i = 0; i < racing; ++i) sessions.push_back(connect(io));
  int kept = 0, refused = 0;
  for (auto& session : sessions)
    session->run(io, insert_user, {std::string_view("same@example.test"), std::string_view("h")},
                 [&](PgResult<PgRows> inserted) {
                   if (inserted) return void(++kept);
                   ++refused;
                   EXPECT_EQ(inserted.error().sqlstate, "23505") << inserted.error().message;
                 });
  io.restart();
  io.run();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(refused, racing - 1);
  must_run(io, *connection, insert_user, {std::string_view("b@example.test"), std::string_view("h4")});
  EXPECT_EQ(server().psql("SELECT string_agg(id || ' ' || email, ', ' ORDER BY id) FROM users"),
            "1 a@example.test, 2 A@example.test, 3 same@example.test, 4 b@example.test");
}

}  // namespace
}  // namespace vemra::storage::pg
