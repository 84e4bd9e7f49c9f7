#pragma once
// make cluster-ha as an operator runs it (scripts/cluster --ha through LaunchedCluster), in a
// temporary directory of its own, with what a failover test needs: the monitor's view of the two
// data nodes, the loss of a node's host, and SQL on the primary or on one node.
//
// Cleaned up whatever happens to the test program: a watchdog in a session of its own waits for
// the program to let go of its pipe, then for the launcher (which gets SIGTERM when the program
// dies) to stop everything, kills what is left of the nodes and removes the directory.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/cluster.hpp"
#include "support/order_load.hpp"
#include "support/watchdog.hpp"

namespace vemra::testing {

// The steady load the failover tests run through the balancer while a node's host is lost.
namespace failover_load {
// Three clients of orders and one of registrations (a registration hashes its password: slower).
inline const std::vector<LoadKind> clients{LoadKind::order, LoadKind::order, LoadKind::order, LoadKind::registration};
// Acknowledged replies before a host is lost: the load is well under way on every API process.
inline constexpr int replies_before_loss = 40;
// Acknowledged orders sent after the loss: service is back and steady, not one lucky request.
inline constexpr int orders_after_loss = 30;
// And registrations, which are fewer: each hashes its password.
inline constexpr int accounts_after_loss = 3;
// A client that got a failure waits this long before its next request.
inline constexpr std::chrono::milliseconds pause_after_failure{20};
// A reply may take as long as the API's resolution of a COMMIT whose connection broke (at most
// 45 s, while the standby is promoted) and comes before the balancer's 130 s; past this a request
// hung.
inline constexpr std::chrono::seconds reply_wait{60};
}  // namespace failover_load

// A data node as the monitor sees it: the state it last reported and the one it is assigned.
struct NodeState {
  std::string reported;
  std::string goal;
  bool operator==(const NodeState&) const = default;
};

class FailoverCluster {
 public:
  explicit FailoverCluster(int apis = 2);
  ~FailoverCluster();
  FailoverCluster(const FailoverCluster&) = delete;
  FailoverCluster& operator=(const FailoverCluster&) = delete;

  LaunchedCluster& launcher() { return *launcher_; }
  int port() const { return launcher_->port(); }  // the balancer's

  // "node1", "node2" -> their states, from the monitor; empty when it does not answer.
  std::map<std::string, NodeState> states() const;
  // The states as one line, "node1 primary/primary, node2 secondary/secondary", for messages.
  std::string states_text() const;
  // The node whose reported and goal states are both `state`; empty when none is.
  std::string node_in(const std::string& state) const;
  // Waits until `node`'s reported and goal states are both `state`.
  bool wait_for(const std::string& node, const std::string& state, std::chrono::seconds within) const;

  // The node's host lost: SIGKILL to its process group, its pg_autoctl and every PostgreSQL process
  // with it (pg_autoctl would start a lone PostgreSQL again at once). Its supervisor starts it again
  // later, as a host that comes back. Throws when the node runs no PostgreSQL.
  void lose_host(const std::string& node);

  // `sql` through psql as the superuser on the database vemra of `node` ("node1", "node2"), or of
  // the monitor ("monitor", database pg_auto_failover); tuples only, unaligned. Throws on an error.
  std::string psql(const std::string& node, const std::string& sql) const;
  // The orders, and the accounts registered with addresses that begin with `account_prefix`, as
  // stored on `node`.
  StoredShop stored_shop(const std::string& node, const std::string& account_prefix) const;

 private:
  int port_of(const std::string& node) const;

  std::string dir_;
  Watchdog watchdog_;
  std::unique_ptr<LaunchedCluster> launcher_;
};

// The requests whose reply is none of those a lost or changing database may cause: the one the
// request must get, its step's 500 from the API, or the balancer's own 503 while no API process is
// ready. A request with no reply at all (none within the client's wait) is among them.
std::vector<const LoadRequest*> unusual_replies(const std::vector<LoadRequest>& requests);

}  // namespace vemra::testing
