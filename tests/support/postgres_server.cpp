/*
 * Runs a private PostgreSQL server through its command-line programs, each carried out to its end
 * by run_command and judged by its exit status. The constructor's order matters: directory,
 * watchdog, initdb, settings, start, then role and database. Administrative SQL goes over the unix
 * socket as the superuser, while the URLs given to tests use TCP and the password. stop() and
 * start() keep the port, so URLs already given out stay valid.
 */
#include "support/postgres_server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "frame/base/ascii.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vemra::testing {

namespace {

const std::string bin = "/usr/lib/postgresql/15/bin/";
const std::string superuser = "postgres";
const std::string role = "vemra";
const std::string database = "vemra";
// The system user the server runs as when the tests run as root (initdb and postgres refuse root);
// Debian's postgresql package creates it.
const char* const server_user = "postgres";
// A port found free can be taken by another test before the server binds it: try a few.
constexpr int start_attempts = 3;
// pg_ctl's wait for the server to accept connections, in seconds; a start takes well under one.
constexpr int start_wait_seconds = 30;

[[noreturn]] void cannot_start(const std::string& step, const std::string& output) {
  throw std::runtime_error("cannot start a PostgreSQL server for the tests: " + step + ": " + output);
}

// The password goes unescaped into an SQL literal, a URL and the key=value form, so its characters
// must never include quotes, spaces or URL delimiters.
std::string random_password() {
  std::random_device source;
  std::string password;
  for (int i = 0; i < 24; ++i) password += frame::hex_digit_char(source());
  return password;
}

std::string both(const CommandOutput& output) {
  std::string text = output.out + output.err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.empty() ? "exit status " + std::to_string(output.status) : text;
}

// Settings of a server that lives for one test program. synchronous_commit stays on, as in
// production: the tests check that an acknowledged write is there. fsync is off because the data
// need not outlive a crash of the machine (never for real data).
const char* const test_settings =
    "listen_addresses = '127.0.0.1'\n"
    "fsync = off\n"
    "synchronous_commit = on\n"
    "shared_buffers = 16MB\n"
    "max_connections = 200\n"
    "password_encryption = 'scram-sha-256'\n";

// Unix-socket sessions (the superuser's, for psql) need no password; TCP ones do.
const char* const test_hba =
    "local all all trust\n"
    "host all all 127.0.0.1/32 scram-sha-256\n";

void chown_to(const std::string& path, const passwd* user) {
  if (user && ::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
    cannot_start("chown " + path, std::strerror(errno));
}

}  // namespace

// Files instead of pipes carry all three streams: output of any size cannot block the child, and
// the wait ends with the child even if a server it started still holds the output open.
CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input) {
  TempDir capture;
  const std::string in_file = capture.file("in"), out_file = capture.file("out"), err_file = capture.file("err");
  write_file(in_file, input);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {-1, "", "fork failed"};
  if (child == 0) {
    const int in = ::open(in_file.c_str(), O_RDONLY);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The server pg_ctl starts would keep any descriptor this process left open.
    ::close_range(3, ~0U, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  CommandOutput output;
  // A child ended by SIGKILL (9) gives 137; one whose program could not be executed gives 127.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  output.out = read_file(out_file);
  output.err = read_file(err_file);
  return output;
}

std::vector<std::string> PostgresServer::as_server_user(std::vector<std::string> command) const {
  if (::geteuid() != 0) return command;
  std::vector<std::string> wrapped{"runuser", "-u", server_user, "--"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

PostgresServer::PostgresServer() : password_(random_password()) {
  const passwd* user = nullptr;
  if (::geteuid() == 0) {
    user = ::getpwnam(server_user);
    if (!user) cannot_start("running as root", "no system user 'postgres' to run the server as (scripts/install-deps installs postgresql-15)");
  }
  if (!std::filesystem::exists(bin + "initdb")) cannot_start("initdb", bin + "initdb is missing (scripts/install-deps installs postgresql-15)");

  std::string pattern = (std::filesystem::temp_directory_path() / "vemra-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) cannot_start("mkdtemp", std::strerror(errno));
  dir_ = pattern;
  data_ = dir_ + "/data";
  // mkdtemp gives access to the owner alone, so without this the server user could not create the
  // data directory when the tests run as root.
  chown_to(dir_, user);

  // sh -c SCRIPT DATA DIR PG_CTL...: $0 is the data directory, $1 the directory to remove, and
  // what follows the pg_ctl command (behind runuser when root).
  std::vector<std::string> watch{
      "/bin/sh", "-c", "dir=$1; shift; read _; \"$@\" -D \"$0\" -m immediate -w stop >/dev/null 2>&1; rm -rf \"$dir\"",
      data_, dir_};
  for (auto& part : as_server_user({bin + "pg_ctl"})) watch.push_back(std::move(part));
  try {
    // Started before initdb, so that a throw from a later step destroys watchdog_ and the
    // directory goes too. The script's commands are separated by semicolons: rm runs even when
    // pg_ctl finds no server to stop.
    watchdog_.start(watch);
  } catch (const std::runtime_error& e) {
    cannot_start("starting the watchdog", e.what());
  }

  const CommandOutput initialized =
      run_command(as_server_user({bin + "initdb", "-D", data_, "-U", superuser, "--auth=trust", "--encoding=UTF8",
                                  "--locale=C", "--no-sync", "--no-instructions"}));
  if (initialized.status != 0) cannot_start("initdb", both(initialized));
  {
    // Appended, because the last value of a setting in postgresql.conf wins over those initdb
    // wrote before it.
    std::FILE* conf = std::fopen((data_ + "/postgresql.conf").c_str(), "a");
    if (!conf) cannot_start("postgresql.conf", std::strerror(errno));
    std::fputs(test_settings, conf);
    std::fprintf(conf, "unix_socket_directories = '%s'\n", dir_.c_str());
    std::fclose(conf);
  }
  // Replaces initdb's trust rules before the first start, so that TCP sessions have to give the
  // password from the beginning.
  write_file(data_ + "/pg_hba.conf", test_hba);
  chown_to(data_ + "/pg_hba.conf", user);

  for (int attempt = 1;; ++attempt) {
    // The port goes on pg_ctl's command line, not into postgresql.conf, so a new attempt needs
    // only another number. Failures 1 and 2 are dropped; the third leaves with the server log in
    // its message.
    port_ = free_port();
    try {
      pg_ctl_start();
      break;
    } catch (const std::runtime_error&) {
      if (attempt == start_attempts) throw;
    }
  }
  try {
    // Connects to the postgres database, which initdb creates, as vemra does not exist yet. The
    // role comes first because it will own that database.
    run_psql("postgres", "CREATE ROLE " + role + " LOGIN PASSWORD '" + password_ + "'");
    run_psql("postgres", "CREATE DATABASE " + database + " OWNER " + role);
  } catch (const std::runtime_error& e) {
    cannot_start("creating the role and database", e.what());
  }
}

PostgresServer::~PostgresServer() = default;

void PostgresServer::pg_ctl_start() {
  const CommandOutput started =
      run_command(as_server_user({bin + "pg_ctl", "-D", data_, "-l", dir_ + "/server.log", "-w", "-t",
                                  std::to_string(start_wait_seconds), "-o", "-p " + std::to_string(port_), "start"}));
  if (started.status != 0)
    cannot_start("pg_ctl start", both(started) + "\n" + read_file(dir_ + "/server.log"));
  running_ = true;
}

void PostgresServer::start() {
  if (!running_) pg_ctl_start();
}

// When pg_ctl fails, running_ stays true and another call tries again; once stopped, further calls
// do nothing.
void PostgresServer::stop() {
  if (!running_) return;
  const CommandOutput stopped = run_command(as_server_user({bin + "pg_ctl", "-D", data_, "-m", "fast", "-w", "stop"}));
  if (stopped.status != 0) throw std::runtime_error("pg_ctl stop: " + both(stopped));
  running_ = false;
}

std::string PostgresServer::psql(const std::string& sql) const { return run_psql(database, sql); }

std::string PostgresServer::run_psql(const std::string& on_database, const std::string& sql) const {
  // -X ignores a psqlrc that could change the output. ON_ERROR_STOP turns a failing statement into
  // a non-zero exit status; by default psql would carry on and exit 0. A host that begins with a
  // slash is a socket directory, so the trust rule applies and no password is needed.
  const CommandOutput ran = run_command({bin + "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p",
                                         std::to_string(port_), "-U", superuser, "-d", on_database, "-f", "-"},
                                        sql);
  if (ran.status != 0) throw std::runtime_error("psql: " + both(ran));
  std::string out = ran.out;
  // Only one line end goes, so that a last row holding an empty string still shows: "a\n\n"
  // becomes "a\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string PostgresServer::url() const {
  return "postgresql://" + role + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

// A failed start is remembered and not tried again, so later tests fail at once with the same
// reason. The static pointer is destroyed at normal program exit, which ends the server.
PostgresServer& shared_postgres_server() {
  static std::unique_ptr<PostgresServer> shared;
  static std::string failure;
  if (!shared && failure.empty()) {
    try {
      shared = std::make_unique<PostgresServer>();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!shared) throw std::runtime_error(failure);
  return *shared;
}

// The name stands unquoted in the SQL, where PostgreSQL folds it to lower case, but unchanged in
// the URL: pass a plain lower-case identifier.
std::string PostgresServer::create_database(const std::string& name) const {
  run_psql("postgres", "CREATE DATABASE " + name + " OWNER " + role);
  return "postgresql://" + role + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string PostgresServer::keyword_url() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database + " user=" + role +
         " password=" + password_;
}

StandbyThatNeverAnswers::StandbyThatNeverAnswers(const PostgresServer& server) : server_(server) {
  // psql sends each statement of its input separately, which this needs: ALTER SYSTEM is refused
  // inside a transaction block.
  server_.psql("ALTER SYSTEM SET synchronous_standby_names = 'nobody'; SELECT pg_reload_conf()");
  // The setting reaches every backend at its next command.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void StandbyThatNeverAnswers::give_up() {
  // The flag is cleared before the SQL runs, so the destructor sends nothing after an explicit
  // call.
  if (!std::exchange(waiting_, false)) return;
  server_.psql("ALTER SYSTEM RESET synchronous_standby_names; SELECT pg_reload_conf()");
}

}  // namespace vemra::testing
