#include "support/cluster.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vemra::testing {

namespace {

constexpr int payment_port = 5000;
const char* const haproxy = "/usr/sbin/haproxy";
// HAProxy writes a request's log line as the request ends, at most a moment after the reply.
constexpr std::chrono::seconds log_line_wait{5};

// scripts/ of the source tree, which the test runner names; the build tree sits inside it.
std::string scripts_dir() {
  const char* source = std::getenv("VEMRA_SOURCE_DIR");
  if (!source || !*source) throw std::runtime_error("VEMRA_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(source) + "/scripts";
}

// The API process (1..N) that served the request tagged `tag`, from the log that `read_log` gives.
int served_by_in(const std::function<std::string()>& read_log, const std::string& tag) {
  // httplog: "... shop apis/api2 0/0/0/3/3 200 ... {tag} "GET /api/... HTTP/1.1""
  const std::regex line_for_tag(" apis/api([0-9]+) .*\\{" + tag + "\\}");
  const auto deadline = std::chrono::steady_clock::now() + log_line_wait;
  do {
    std::istringstream log(read_log());
    std::smatch found;
    for (std::string line; std::getline(log, line);)
      if (std::regex_search(line, found, line_for_tag)) return std::stoi(found[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

// initdb, PostgreSQL's start and three API processes on a loaded machine take seconds.
constexpr std::chrono::seconds launch_wait{90};
// The launcher's last line once everything is up.
const char* const launched_line = "Ctrl-C or SIGTERM stops everything";
const char* const pg_bin = "/usr/lib/postgresql/15/bin/";

// The process id a supervisor's pid file names; 0 while there is none.
pid_t pid_named_in(const std::string& file) {
  const std::string text = read_file(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::atoi(text.c_str()));
}

// Every byte but letters and digits as %XX, for a URI's query.
std::string percent_encoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return encoded;
}

}  // namespace

Cluster::Cluster(ClusterOptions options) {
  if (options.payments) {
    if (port_accepts(payment_port))
      throw std::runtime_error("127.0.0.1:5000 is busy: stop whatever listens there and run again");
    ServerOptions service;
    service.binary = payments_binary();
    service.env["PORT"] = std::to_string(payment_port);  // the port the helper waits for
    service.unset_env.push_back("VEMRA_PAYMENTS_PORT");
    payments_.emplace(service);
  }

  std::vector<std::string> config_command{scripts_dir() + "/balancer-config", ""};
  std::string url = postgres_.url();
  if (!options.database_options.empty()) url += "?options=" + percent_encoded(options.database_options);
  for (int i = 0; i < options.apis; ++i) {
    ServerOptions api;
    api.env = options.api_env;
    api.env["VEMRA_DATABASE_URL"] = url;
    apis_.push_back(std::make_unique<ServerProcess>(api));
    config_command.push_back(std::to_string(apis_.back()->port()));
  }

  const int balancer_port = free_port();
  config_command[1] = "127.0.0.1:" + std::to_string(balancer_port);
  const CommandOutput config = run_command(config_command);
  if (config.status != 0) throw std::runtime_error("scripts/balancer-config: " + config.err);
  const std::string config_file = balancer_dir_.file("haproxy.cfg");
  write_file(config_file, config.out);

  ServerOptions balancer;
  balancer.binary = haproxy;
  balancer.args = {"-db", "-f", config_file};
  // Not read by HAProxy (the port is in its configuration): it tells the helper where to wait.
  balancer.env["PORT"] = std::to_string(balancer_port);
  balancer.work_dir = balancer_dir_.path();
  balancer_.emplace(balancer);
}

int Cluster::served_by(const std::string& tag) const {
  return served_by_in([this] { return balancer_log(); }, tag);
}

std::map<std::string, int> Cluster::stored_orders() {
  return read_stored_orders([this](const std::string& sql) { return postgres_.psql(sql); });
}

StoredShop Cluster::stored_shop(const std::string& account_prefix) {
  return read_stored_shop([this](const std::string& sql) { return postgres_.psql(sql); }, account_prefix);
}

LaunchedCluster::LaunchedCluster(const std::string& dir, int apis, bool ha) : dir_(dir) {
  // As root PostgreSQL runs as the postgres user, which must pass through this directory.
  ::chmod(dir_.c_str(), 0711);
  balancer_port_ = free_port();
  pg_port_ = free_port();
  std::string api_ports, admin_ports;
  for (int i = 0; i < apis; ++i) {
    api_ports_.push_back(free_port());
    api_ports += (i ? " " : "") + std::to_string(api_ports_.back());
    admin_ports_.push_back(free_port());
    admin_ports += (i ? " " : "") + std::to_string(admin_ports_.back());
  }
  std::string ha_ports;
  if (ha)
    for (int i = 0; i < 3; ++i) {
      ha_ports_.push_back(free_port());
      ha_ports += (i ? " " : "") + std::to_string(ha_ports_.back());
    }
  const std::string script = scripts_dir() + "/cluster";
  const std::string build = std::filesystem::path(api_binary()).parent_path().string();
  const std::string err_file = dir_ + "/launcher.err";
  const pid_t parent = ::getpid();
  // Emptied here, before the launcher starts: a second launch must not find the first one's lines.
  write_file(err_file, "");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Should the test program die, the launcher stops what it started.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::chdir(dir_.c_str());
    const int nothing = ::open("/dev/null", O_RDWR);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_APPEND);
    ::dup2(nothing, 0);
    ::dup2(nothing, 1);
    ::dup2(err, 2);
    // PostgreSQL, started from it, would keep any descriptor of the test program left open.
    ::close_range(3, ~0U, 0);
    ::setenv("BUILD", build.c_str(), 1);
    ::setenv("CLUSTER_PORT", std::to_string(balancer_port_).c_str(), 1);
    ::setenv("CLUSTER_API_PORTS", api_ports.c_str(), 1);
    ::setenv("CLUSTER_PG_PORT", std::to_string(pg_port_).c_str(), 1);
    ::unsetenv("CLUSTER_APIS");
    ::setenv("CLUSTER_ADMIN_PORTS", admin_ports.c_str(), 1);
    ::unsetenv("VEMRA_PAYMENTS_PORT");
    if (ha) {
      ::setenv("CLUSTER_HA_PG_PORTS", ha_ports.c_str(), 1);
      ::execl("/bin/bash", "bash", script.c_str(), "--ha", static_cast<char*>(nullptr));
    }
    ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);

  const auto deadline = std::chrono::steady_clock::now() + launch_wait;
  while (output().find(launched_line) == std::string::npos) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      throw std::runtime_error("scripts/cluster ended with status " + std::to_string(*status_) + ": " + output());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("scripts/cluster was not up in time: " + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// pg_ctl on the launcher's data directory, as the user the launcher runs PostgreSQL as.
CommandOutput pg_ctl(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> command{pg_bin + std::string("pg_ctl"), "-D", dir + "/cluster-data/pgdata"};
  command.insert(command.end(), args.begin(), args.end());
  if (::geteuid() == 0) command.insert(command.begin(), {"runuser", "-u", "postgres", "--"});
  return run_command(command);
}

}  // namespace

LaunchedCluster::~LaunchedCluster() {
  if (stop()) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  if (std::filesystem::exists(dir_ + "/cluster-data/pgdata/postmaster.pid")) pg_ctl(dir_, {"-m", "immediate", "-w", "stop"});
}

CommandOutput LaunchedCluster::restart() const {
  return run_command({"/bin/sh", "-c", "cd \"$0\" && exec bash \"$1\" restart", dir_, scripts_dir() + "/cluster"});
}

void LaunchedCluster::stop_postgres() const {
  const CommandOutput stopped = pg_ctl(dir_, {"-m", "fast", "-w", "stop"});
  if (stopped.status != 0) throw std::runtime_error("pg_ctl stop: " + stopped.err + stopped.out);
}

void LaunchedCluster::start_postgres() const {
  const CommandOutput started = pg_ctl(dir_, {"-l", dir_ + "/cluster-data/server.log", "-o",
                                              "-p " + std::to_string(pg_port_), "-w", "-t", "30", "start"});
  if (started.status != 0) throw std::runtime_error("pg_ctl start: " + started.err + started.out);
}

std::optional<int> LaunchedCluster::stop(std::chrono::seconds within) {
  if (status_) return status_;
  ::kill(pid_, SIGTERM);
  return wait_end(within);
}

std::optional<int> LaunchedCluster::interrupt(std::chrono::seconds within) {
  if (status_) return status_;
  ::kill(-pid_, SIGINT);
  return wait_end(within);
}

std::optional<int> LaunchedCluster::wait_end(std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

pid_t LaunchedCluster::api_pid(int i) const {
  return pid_named_in(dir_ + "/cluster-apis/" + std::to_string(i) + "/pid");
}
pid_t LaunchedCluster::balancer_pid() const { return pid_named_in(dir_ + "/cluster-apis/balancer.pid"); }
pid_t LaunchedCluster::payments_pid() const { return pid_named_in(dir_ + "/cluster-data/payments.pid"); }

std::string LaunchedCluster::output() const { return read_file(dir_ + "/launcher.err"); }

std::string LaunchedCluster::balancer_log() const { return read_file(dir_ + "/cluster-apis/balancer.log"); }

int LaunchedCluster::served_by(const std::string& tag) const {
  return served_by_in([this] { return balancer_log(); }, tag);
}

std::string LaunchedCluster::psql(const std::string& sql) const {
  // The superuser is trusted on the socket in cluster-data/, which only its owner (and root) reaches.
  const CommandOutput result =
      run_command({pg_bin + std::string("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                   dir_ + "/cluster-data", "-p", std::to_string(pg_port_), "-U", "postgres", "-d", "vemra", "-f", "-"},
                  sql);
  if (result.status != 0) throw std::runtime_error("psql: " + result.err + result.out);
  std::string out = result.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::map<std::string, int> LaunchedCluster::stored_orders() const {
  return read_stored_orders([this](const std::string& sql) { return psql(sql); });
}

StoredShop LaunchedCluster::stored_shop(const std::string& account_prefix) const {
  return read_stored_shop([this](const std::string& sql) { return psql(sql); }, account_prefix);
}

std::string tagged(const std::string& request, const std::string& tag) {
  const std::size_t line_end = request.find("\r\n") + 2;
  return request.substr(0, line_end) + "X-Request-Tag: " + tag + "\r\n" + request.substr(line_end);
}

}  // namespace vemra::testing
