// Start-up of the real binary: the database file, the ready lines, the port, the fatal exits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/temp_database.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// Each search starts one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Checks only the date and time that open the text, 20 characters with the closing space. What
// follows them is left to the caller.
bool is_log_line(const std::string& line) {
  return std::regex_search(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"));
}

TEST(Startup, FirstStartCreatesTheFileWithFourTablesAndPrintsFiveReadyLines) {
  ServerProcess server;
  // The whole output is compared, so an additional line or a changed order fails as well.
  EXPECT_EQ(server.standard_output(), start_output(server.port()));
}

TEST(Startup, DefaultPortIs8081WhenPortIsUnsetOrEmpty) {
  // The port is fixed here, so another program holding it would fail the test for a reason that is
  // not the server's.
  if (port_accepts(8081)) GTEST_SKIP() << "port 8081 is busy on this machine";
  for (bool unset : {true, false}) {
    ServerOptions options;
    if (unset) options.unset_env.push_back("PORT");
    else options.env["PORT"] = "";
    // The test does its own waiting, on the printed line and then on port 8081.
    options.wait_until_listening = false;
    ServerProcess server(options);
    // The line is printed before the port is opened, so seeing it does not yet mean that a
    // connection will be accepted. That is why the port is polled next.
    ASSERT_TRUE(server.wait_for_output("Vemra-сервер запущен на порту 8081\n", 10s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!port_accepts(8081) && std::chrono::steady_clock::now() < deadline) usleep(10000);
    auto reply = exchange(8081, http_request("GET", "/nothing"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
  }
}

TEST(Startup, PortThatIsNoPortOrIsTakenEndsWithAFatalLineAfterTheStartupLine) {
  // It has to outlive the loop: its port is the one case that is a valid number and fails only
  // because it is taken.
  ServerProcess holder;  // holds a port
  // Digits only, 0 to 65535, or a service name the system knows; nothing trimmed.
  for (const std::string& port : {std::string("not-a-port"), std::to_string(holder.port()), std::string("65536"),
                                  std::string("70000"), std::string(" 21999"), std::string("+21998"),
                                  std::string("21997 "), std::string("0x50")}) {
    ServerOptions options;
    options.env["PORT"] = port;
    options.wait_until_listening = false;
    ServerProcess server(options);
    EXPECT_EQ(server.wait_exit(10s), 1) << port;
    // The start-up output is complete and repeats the port exactly as given, spaces included,
    // since the failure comes after it.
    EXPECT_EQ(server.standard_output(), start_output(port));
    const std::string err = server.standard_error();
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    EXPECT_TRUE(is_log_line(err)) << err;
    EXPECT_NE(err.find(port), std::string::npos) << err;
  }
}

TEST(Startup, PortMayBeGivenAsAServiceName) {
  // /etc/services: wnn6 22273/tcp, below the range the system picks client ports from.
  if (port_accepts(22273)) GTEST_SKIP() << "port 22273 is busy on this machine";
  ServerOptions options;
  options.env["PORT"] = "wnn6";
  options.wait_until_listening = false;
  ServerProcess server(options);
  // The line shows the name from the environment, not the number it stands for.
  ASSERT_TRUE(server.wait_for_output("Vemra-сервер запущен на порту wnn6\n", 10s));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!port_accepts(22273) && std::chrono::steady_clock::now() < deadline) usleep(10000);
  auto reply = exchange(22273, http_request("GET", "/nothing"));
  ASSERT_TRUE(reply) << server.standard_error();
  EXPECT_EQ(reply->status, 404);
}

// The file holds password hashes: a new one, and its journal, are for the owner only; an existing
// file keeps the mode it has.
TEST(Startup, NewDatabaseFileIsReadableByItsOwnerOnly) {
  ServerProcess server;
  struct stat st {};
  ASSERT_EQ(::stat((server.dir() + "/KESTAL.db").c_str(), &st), 0);
  // The mask drops the file type bits from the mode and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir dir;
  ASSERT_EQ(std::system(("sqlite3 " + dir.file("KESTAL.db") + " 'CREATE TABLE t(x)'").c_str()), 0);
  // The mode is set explicitly because the one sqlite3 leaves depends on the umask of whoever runs
  // the test.
  ASSERT_EQ(::chmod(dir.file("KESTAL.db").c_str(), 0644), 0);
  ServerOptions options;
  options.work_dir = dir.path();
  ServerProcess kept(options);
  ASSERT_EQ(::stat(dir.file("KESTAL.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Startup, ExistingDatabaseKeepsItsData) {
  TempDir dir;
  {
    // The first server lives only in this block, so it is gone before sqlite3 writes to its file.
    ServerOptions first;
    first.work_dir = dir.path();
    ServerProcess server(first);
  }
  ASSERT_EQ(std::system(("sqlite3 " + dir.file("KESTAL.db") + " \"INSERT INTO pay_urls VALUES ('k','u')\"").c_str()), 0);
  ServerOptions again;
  again.work_dir = dir.path();
  ServerProcess server(again);
  // The five ready lines are printed again although the tables already exist.
  EXPECT_EQ(count_of(server.standard_output(), "База данных готова к работе."), 5);
  server.kill_now();
  FILE* pipe = ::popen(("sqlite3 " + dir.file("KESTAL.db") + " 'SELECT uuid, url FROM pay_urls'").c_str(), "r");
  char line[64] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, pipe));
  ::pclose(pipe);
  // The sqlite3 tool puts "|" between columns by default.
  EXPECT_STREQ(line, "k|u\n");
}

TEST(Startup, EmptyFileIsTakenAsAnEmptyDatabase) {
  TempDir dir;
  // SQLite treats a file of zero length as a new database, so the tables are made in it as on a
  // first start.
  write_file(dir.file("KESTAL.db"), "");
  ServerOptions options;
  options.work_dir = dir.path();
  ServerProcess server(options);
  EXPECT_EQ(count_of(server.standard_output(), "База данных готова к работе."), 5);
}

TEST(Startup, FileThatIsNotADatabaseIsFatalAtTheFirstTable) {
  TempDir dir;
  // The content is long enough to hold a header but has none. SQLite opens files lazily, so the
  // error shows at the first statement and is reported as a failure to create a table.
  write_file(dir.file("KESTAL.db"), std::string(8192, 'x'));
  ServerOptions options;
  options.work_dir = dir.path();
  options.wait_until_listening = false;
  ServerProcess server(options);
  EXPECT_EQ(server.wait_exit(10s), 1);
  EXPECT_EQ(server.standard_output(), "");
  const std::string err = server.standard_error();
  EXPECT_TRUE(is_log_line(err)) << err;
  EXPECT_NE(err.find(" Ошибка при создании таблицы:file is not a database\n"), std::string::npos) << err;
}

TEST(Startup, FileThatCannotBeOpenedIsFatalWithTheSystemsReason) {
  // A directory in the file's place cannot be opened by anyone, root included; a directory
  // without write permission cannot receive the file (for users other than root).
  TempDir dir;
  std::filesystem::create_directory(dir.file("KESTAL.db"));
  const std::string read_only = dir.file("read-only");
  std::filesystem::create_directory(read_only);
  ::chmod(read_only.c_str(), 0555);
  std::vector<std::string> places{dir.path()};
  // Root ignores permission bits and could create the file there, so the second place is tried for
  // other users only.
  if (::geteuid() != 0) places.push_back(read_only);
  for (const std::string& place : places) {
    ServerOptions options;
    options.work_dir = place;
    options.wait_until_listening = false;
    ServerProcess server(options);
    EXPECT_EQ(server.wait_exit(10s), 1);
    const std::string err = server.standard_error();
    EXPECT_TRUE(is_log_line(err)) << err;
    // The match stops at the colon because the system's reason after it differs between the two
    // places.
    EXPECT_NE(err.find(" Ошибка при создании таблицы:unable to open database file: "), std::string::npos) << err;
    EXPECT_EQ(server.standard_output(), "");
  }
}

}  // namespace
}  // namespace vemra::testing
