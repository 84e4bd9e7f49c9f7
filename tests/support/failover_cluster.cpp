/*
 * Runs a PostgreSQL failover cluster in a fresh temporary directory and lets a test query it or
 * kill one of its nodes. Construction goes directory, watchdog, launcher, and last the launcher's
 * process id down the watchdog's pipe. SQL goes through psql(), which finds its server with
 * port_of(); states() reads the monitor that way, and states_text(), node_in() and wait_for() each
 * ask it afresh, so two calls in a row may disagree. Nothing is cached between calls.
 * unusual_replies() stands apart from the cluster and only sorts replies already collected.
 */
#include "support/failover_cluster.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/postgres_server.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"
#include "support/temp_dir.hpp"

namespace vemra::testing {

namespace {

const char* const psql_binary = "/usr/lib/postgresql/15/bin/psql";
// A node's PostgreSQL processes are gone well within this once SIGKILL has reached them.
constexpr std::chrono::seconds host_gone_wait{10};

// sh -c SCRIPT DIR: reads the launcher's process id (a line, once it runs) and then waits for the
// end of the pipe; waits up to 90 s for the launcher to end (it stops everything on SIGTERM, which
// it gets should the test program die); then SIGKILL to the process group of any PostgreSQL still
// running in DIR/cluster-data/, and DIR removed.
const char* const watchdog_script =
    "dir=$0; read -r launcher; cat >/dev/null; "
    "if [ -n \"$launcher\" ]; then i=0; while kill -0 \"$launcher\" 2>/dev/null && [ $i -lt 900 ]; do "
    "sleep 0.1; i=$((i+1)); done; fi; "
    "for f in \"$dir\"/cluster-data/*/postmaster.pid; do [ -f \"$f\" ] || continue; "
    "g=$(ps -o pgid= -p \"$(head -n 1 \"$f\")\" | tr -d ' '); "
    "[ -n \"$g\" ] && [ \"$g\" -gt 1 ] && kill -KILL -- \"-$g\"; done; "
    "rm -rf \"$dir\"";

// Strips trailing newlines and spaces only, so psql's "1\n" becomes "1"; whitespace at the front
// or between rows stays.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

FailoverCluster::FailoverCluster(int apis) {
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer, and
  // dir_ is copied only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vemra-ha-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = pattern;

  // Started before the launcher, so the directory is already covered if launching throws. In that
  // case no process id is ever sent, and the script skips its wait for the launcher.
  watchdog_.start({"/bin/sh", "-c", watchdog_script, dir_});

  launcher_ = std::make_unique<LaunchedCluster>(dir_, apis, true);
  // The newline completes the script's read; from there on the script just drains the pipe until
  // it closes.
  watchdog_.tell(std::to_string(launcher_->launcher_pid()) + "\n");
}

// Members are destroyed in reverse order of declaration: the launcher first, then the watchdog.
// Reordering them in the class would change that.
FailoverCluster::~FailoverCluster() = default;


int FailoverCluster::port_of(const std::string& node) const {
  if (node == "monitor") return launcher_->monitor_port();
  if (node == "node1") return launcher_->node_port(1);
  if (node == "node2") return launcher_->node_port(2);
  throw std::invalid_argument("no node " + node);
}

// The SQL goes in on standard input. ON_ERROR_STOP turns the first failing statement into a
// non-zero exit status, which is what the check below relies on. -X keeps a personal psqlrc from
// altering the output, and -A -t leave bare rows with '|' between columns, the form states()
// splits.
std::string FailoverCluster::psql(const std::string& node, const std::string& sql) const {
  // The superuser is trusted on the sockets in cluster-data/, which only its owner (and root) reaches.
  const CommandOutput result =
      run_command({psql_binary, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_ + "/cluster-data", "-p",
                   std::to_string(port_of(node)), "-U", "postgres", "-d",
                   node == "monitor" ? "pg_auto_failover" : "vemra", "-f", "-"},
                  sql);
  if (result.status != 0) throw std::runtime_error("psql on " + node + ": " + result.err + result.out);
  return trimmed(result.out);
}

// A failed query gives an empty map instead of an exception, so callers that poll can go on
// through a spell in which the monitor is unreachable.
std::map<std::string, NodeState> FailoverCluster::states() const {
  std::map<std::string, NodeState> states;
  std::string rows;
  try {
    rows = psql("monitor", "SELECT nodename, reportedstate, goalstate FROM pgautofailover.node ORDER BY nodename");
  } catch (const std::runtime_error&) {
    return states;
  }
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    // For "node1|primary|secondary" first is 5 and second is 13, which gives "node1", then 7
    // characters from 6, then the rest from 14. With no '|' at all, first + 1 wraps to 0, the
    // second search fails too and the line is skipped.
    const std::size_t first = line.find('|'), second = line.find('|', first + 1);
    if (second == std::string::npos) continue;
    states[line.substr(0, first)] = {line.substr(first + 1, second - first - 1), line.substr(second + 1)};
  }
  return states;
}

std::string FailoverCluster::states_text() const {
  std::string text;
  for (const auto& [node, state] : states())
    text += (text.empty() ? "" : ", ") + node + " " + state.reported + "/" + state.goal;
  return text.empty() ? "the monitor does not answer" : text;
}

// Both states must match, so a node still on its way from one state to another is not returned. If
// several match, the first by name wins.
std::string FailoverCluster::node_in(const std::string& state) const {
  for (const auto& [node, now] : states())
    if (now.reported == state && now.goal == state) return node;
  return {};
}

// Looks before it checks the time, so even a wait of zero seconds asks the monitor once. A silent
// monitor or an unknown node counts as "not yet" and ends in false at the deadline.
bool FailoverCluster::wait_for(const std::string& node, const std::string& state, std::chrono::seconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto now = states();
    if (auto found = now.find(node); found != now.end() && found->second == NodeState{state, state}) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void FailoverCluster::lose_host(const std::string& node) {
  const std::string pid_file = dir_ + "/cluster-data/" + node + "/postmaster.pid";
  // The first line of postmaster.pid is the postmaster's process id; atoi stops at the newline and
  // gives 0 for text with no number.
  const pid_t postmaster = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
  if (postmaster <= 0) throw std::runtime_error(node + " runs no PostgreSQL (" + pid_file + ")");
  // The node's session: its pg_autoctl and the PostgreSQL it runs, nothing of the launcher or of
  // this program.
  const pid_t group = ::getpgid(postmaster);
  // A wrong group here would hit far more than the node: kill with -1 signals every process the
  // user may signal, and with 0 the caller's own group. getpgid's error value -1 is caught by the
  // same test.
  if (group <= 1 || group == ::getpgrp() || group == ::getpgid(launcher_->launcher_pid()))
    throw std::runtime_error(node + "'s PostgreSQL is not in a process group of its own");
  ::kill(-group, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + host_gone_wait;
  // Both must be over: the port no longer accepts, and the process id no longer exists. Signal 0
  // sends nothing and only tests for existence, which still holds for a killed process until its
  // parent has reaped it.
  while (port_accepts(port_of(node)) || ::kill(postmaster, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(node + " outlived SIGKILL");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ties psql() to one node, so that the reader's queries all go there; an error from psql passes on
// to the caller.
StoredShop FailoverCluster::stored_shop(const std::string& node, const std::string& account_prefix) const {
  return read_stored_shop([&](const std::string& sql) { return psql(node, sql); }, account_prefix);
}

// The result points into `requests`, so the vector must outlive it and must not be resized
// meanwhile.
std::vector<const LoadRequest*> unusual_replies(const std::vector<LoadRequest>& requests) {
  static const std::string order_row_failed = error_body("Ошибка при сохранении данных в базу данных 1");
  static const std::string order_line_failed = error_body("Ошибка при сохранении данных в базу данных 2");
  static const std::string account_write_failed = error_body("Ошибка записи в базу данных");
  // HAProxy's own 503, when every API process is out of its rotation.
  static const std::string no_server_available = "No server is available to handle this request.";
  std::vector<const LoadRequest*> unusual;
  for (const LoadRequest& request : requests) {
    if (request.as_expected()) continue;
    // The 503 is known by a phrase within the proxy's page, while a 500 must equal the whole body
    // and suit the request's kind: an order answered with the registration's error is unusual, and
    // so is any 500 to a payment check.
    const bool usual =
        request.reply &&
        ((request.reply->status == 503 && request.reply->body.find(no_server_available) != std::string::npos) ||
         (request.reply->status == 500 &&
          (request.kind == LoadKind::order ? request.reply->body == order_row_failed || request.reply->body == order_line_failed
                                           : request.kind == LoadKind::registration && request.reply->body == account_write_failed)));
    if (!usual) unusual.push_back(&request);
  }
  return unusual;
}

}  // namespace vemra::testing
