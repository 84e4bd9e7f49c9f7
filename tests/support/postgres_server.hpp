#pragma once
// A throw-away PostgreSQL 15 server for one test program: initdb into a fresh temporary directory,
// listening on 127.0.0.1 at a free port (its unix socket in that directory), a role `vemra` with a
// password that owns a database `vemra`, and password (scram-sha-256) authentication over TCP.
// When the tests run as root, the server's programs run as the `postgres` system user.
#include <string>
#include <vector>

#include "support/watchdog.hpp"

namespace vemra::testing {

class PostgresServer {
 public:
  // Throws std::runtime_error("cannot start a PostgreSQL server for the tests: <step>: <output>").
  PostgresServer();
  // Stops the server and removes its directory. Should the test program die first, a watchdog
  // process does the same.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // postgresql://vemra:<password>@127.0.0.1:<port>/vemra
  std::string url() const;
  // A new empty database owned by `vemra`, for one test; its URL.
  std::string create_database(const std::string& name) const;
  // The same in key=value form.
  std::string keyword_url() const;
  const std::string& password() const { return password_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // pg_ctl stop -m fast: every session is ended. Throws when pg_ctl fails.
  void stop();
  // Starts the stopped server again on the same port. Throws when it does not come up.
  void start();
  // Runs `sql` through psql as the superuser on the database vemra; gives what it printed, tuples
  // only and unaligned ("a|b" per row), without the last line end. Throws, with psql's output, on
  // any error.
  std::string psql(const std::string& sql) const;

 private:
  std::vector<std::string> as_server_user(std::vector<std::string> command) const;
  void pg_ctl_start();
  // The SQL goes on standard input, so that a password in it never shows on a command line.
  std::string run_psql(const std::string& on_database, const std::string& sql) const;

  std::string dir_;
  std::string data_;
  std::string password_;
  int port_ = 0;
  bool running_ = false;
  // Stops the server and removes the directory once this process lets go of its pipe: when the
  // fixture is destroyed (or its constructor throws), or when the test program dies without
  // running destructors.
  Watchdog watchdog_;
};

// While it lives, `server` waits at every COMMIT for a synchronous standby that never answers: the
// commit is written there and stays in progress. `give_up()` (or the end of its scope) turns the
// wait off again, and the commits that waited complete.
class StandbyThatNeverAnswers {
 public:
  explicit StandbyThatNeverAnswers(const PostgresServer& server);
  ~StandbyThatNeverAnswers() { give_up(); }
  StandbyThatNeverAnswers(const StandbyThatNeverAnswers&) = delete;
  StandbyThatNeverAnswers& operator=(const StandbyThatNeverAnswers&) = delete;
  void give_up();

 private:
  const PostgresServer& server_;
  bool waiting_ = true;
};

// One server for the whole test program, started on first use. When it cannot be started, this
// throws the reason on every call, so that each test that needs it fails with it.
PostgresServer& shared_postgres_server();

// What a program printed, and how it ended.
struct CommandOutput {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
};
// Runs a program (argv[0] is a path or a name on PATH) with `input` as its standard input and
// waits for it.
CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace vemra::testing
