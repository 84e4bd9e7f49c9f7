#pragma once
// Several API processes on one PostgreSQL server behind HAProxy, as make cluster runs them: a
// throw-away PostgreSQL server, optionally the stand-in payment service on 127.0.0.1:5000, N
// vemra-api processes each in a directory of its own with VEMRA_DATABASE_URL set, and the balancer
// on a free port with the configuration scripts/balancer-config writes.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/postgres_server.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vemra::testing {

struct ClusterOptions {
  int apis = 3;
  bool payments = false;  // the stand-in payment service on 5000: the test takes payment_port_5000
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

// `request` (raw HTTP) with the field "X-Request-Tag: <tag>" after its request line.
std::string tagged(const std::string& request, const std::string& tag);

}  // namespace vemra::testing
