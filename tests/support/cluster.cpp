#include "support/cluster.hpp"

#include <chrono>
#include <cstdlib>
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
  for (int i = 0; i < options.apis; ++i) {
    ServerOptions api;
    api.env["VEMRA_DATABASE_URL"] = postgres_.url();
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
  // httplog: "... shop apis/api2 0/0/0/3/3 200 ... {tag} "GET /api/... HTTP/1.1""
  const std::regex line_for_tag(" apis/api([0-9]+) .*\\{" + tag + "\\}");
  const auto deadline = std::chrono::steady_clock::now() + log_line_wait;
  do {
    std::istringstream log(balancer_log());
    std::smatch found;
    for (std::string line; std::getline(log, line);)
      if (std::regex_search(line, found, line_for_tag)) return std::stoi(found[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

std::map<std::string, int> Cluster::stored_orders() {
  std::map<std::string, int> orders;
  if (postgres_.psql("SELECT to_regclass('order_list') IS NOT NULL") != "t") return orders;
  std::istringstream rows(postgres_.psql("SELECT o.order_id || ' ' || count(l.line_id) FROM order_list o "
                                         "LEFT JOIN order_lines l ON l.order_id = o.order_id GROUP BY o.order_id"));
  for (std::string id, lines; rows >> id >> lines;) orders[id] = std::stoi(lines);
  return orders;
}

std::string tagged(const std::string& request, const std::string& tag) {
  const std::size_t line_end = request.find("\r\n") + 2;
  return request.substr(0, line_end) + "X-Request-Tag: " + tag + "\r\n" + request.substr(line_end);
}

}  // namespace vemra::testing
