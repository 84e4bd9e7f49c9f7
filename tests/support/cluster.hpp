#pragma once
// Several API processes on one PostgreSQL server behind HAProxy, as make cluster runs them: a
// throw-away PostgreSQL server, optionally the stand-in payment service on 127.0.0.1:5000, N
// vemra-api processes each in a directory of its own with VEMRA_DATABASE_URL set, and the balancer
// on a free port with the configuration scripts/balancer-config writes. And scripts/cluster itself,
// the launcher an operator runs, with its supervisors.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/order_load.hpp"
#include "support/postgres_server.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vemra::testing {

struct ClusterOptions {
  int apis = 3;
  bool payments = false;  // the stand-in payment service on 5000: the test takes payment_port_5000
  // The server's `options` in VEMRA_DATABASE_URL ("-c statement_timeout=1000"); none when empty.
  std::string database_options;
  // More environment for every API process.
  std::map<std::string, std::string> api_env;
};

class Cluster {
 public:
  // Throws when a piece cannot be started, naming it.
  explicit Cluster(ClusterOptions options = {});

  PostgresServer& postgres() { return postgres_; }
  int port() const { return balancer_->port(); }  // the balancer's
  int api_count() const { return static_cast<int>(apis_.size()); }
  // API process i, numbered from 1 as the balancer names them (api1, api2, ...).
  ServerProcess& api(int i) { return *apis_.at(i - 1); }
  // kill -9, and reaped.
  void kill_api(int i) { api(i).kill_now(); }

  // order_id -> its number of order lines, for every order in PostgreSQL; none while no process
  // has created the tables there.
  std::map<std::string, int> stored_orders();
  // The orders, and the accounts registered with addresses that begin with `account_prefix`.
  StoredShop stored_shop(const std::string& account_prefix);

  // The balancer's request log: one line per request, naming the API process that served it.
  std::string balancer_log() const { return balancer_->standard_error(); }
  // The API process (1..N) that served the request sent with the field "X-Request-Tag: <tag>",
  // read from the balancer's log, which may write the line just after the reply went out; 0 when
  // no line names the tag within a few seconds.
  int served_by(const std::string& tag) const;

 private:
  PostgresServer postgres_;
  std::optional<ServerProcess> payments_;
  std::vector<std::unique_ptr<ServerProcess>> apis_;
  TempDir balancer_dir_;
  std::optional<ServerProcess> balancer_;
};

// scripts/cluster run as an operator runs it, in `dir` (kept, so that a second launch finds the
// first one's cluster-data/ and cluster-apis/), on free ports: PostgreSQL, the stand-in payment
// service on 127.0.0.1:5000 (the test takes payment_port_5000), `apis` API processes each with an
// admin port, and HAProxy checking their /readyz, each under the launcher's supervision. The launcher runs in a process group of its own and gets
// SIGTERM should the test program die.
class LaunchedCluster {
 public:
  // Returns once the launcher has said that everything is up; throws with its output when it ends
  // first or is not up in time. With `ha`, scripts/cluster --ha: pg_auto_failover's monitor and two
  // data nodes in place of the one server, on the free ports of monitor_port() and node_ports().
  explicit LaunchedCluster(const std::string& dir, int apis = 3, bool ha = false);
  // stop(); should the launcher not end, SIGKILL to its process group and PostgreSQL stopped.
  ~LaunchedCluster();
  LaunchedCluster(const LaunchedCluster&) = delete;
  LaunchedCluster& operator=(const LaunchedCluster&) = delete;

  int port() const { return balancer_port_; }  // the balancer's
  int api_port(int i) const { return api_ports_.at(i - 1); }  // API process i, from 1
  int admin_port(int i) const { return admin_ports_.at(i - 1); }
  const std::string& dir() const { return dir_; }
  // With ha: the ports given to the monitor and to the data nodes node1 and node2.
  int monitor_port() const { return ha_ports_.at(0); }
  int node_port(int node) const { return ha_ports_.at(node); }
  pid_t launcher_pid() const { return pid_; }
  // The process id that cluster-apis/<i>/pid names now; 0 while it names none.
  pid_t api_pid(int i) const;
  // The same of HAProxy (cluster-apis/balancer.pid) and the payment service (cluster-data/payments.pid).
  pid_t balancer_pid() const;
  pid_t payments_pid() const;
  std::string output() const;  // the launcher's standard error
  std::string balancer_log() const;
  // As Cluster::served_by, from cluster-apis/balancer.log.
  int served_by(const std::string& tag) const;
  // Runs `sql` through psql as the superuser on the database vemra, through the socket in
  // cluster-data/; tuples only, unaligned. Throws on any error.
  std::string psql(const std::string& sql) const;
  // order_id -> its number of order lines, as Cluster::stored_orders.
  std::map<std::string, int> stored_orders() const;
  StoredShop stored_shop(const std::string& account_prefix) const;

  // `scripts/cluster restart` in the launcher's directory, to its end: its status and output.
  CommandOutput restart() const;
  // PostgreSQL stopped (pg_ctl -m fast) and started again as the launcher started it.
  void stop_postgres() const;
  void start_postgres() const;

  // SIGTERM to the launcher; its exit status (128 + the signal when a signal ended it), or
  // nullopt when it did not end within the time.
  std::optional<int> stop(std::chrono::seconds within = std::chrono::seconds(60));
  // Ctrl-C: SIGINT to the launcher's process group, every process in it, as a terminal sends it;
  // then as stop().
  std::optional<int> interrupt(std::chrono::seconds within = std::chrono::seconds(60));

 private:
  std::string dir_;
  int balancer_port_ = 0;
  std::vector<int> api_ports_;
  std::vector<int> admin_ports_;
  int pg_port_ = 0;
  std::vector<int> ha_ports_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<int> wait_end(std::chrono::seconds within);
};

// `request` (raw HTTP) with the field "X-Request-Tag: <tag>" after its request line.
std::string tagged(const std::string& request, const std::string& tag);

}  // namespace vemra::testing
