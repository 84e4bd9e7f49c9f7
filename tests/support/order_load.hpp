#pragma once
// A steady load of the shop's writing requests (orders, registrations, payment checks) from
// client threads, every request and its reply recorded, and the audit of what the replies
// acknowledged against what PostgreSQL holds: for tests that restart, kill or fail over the
// processes behind a port while the load runs.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {

enum class LoadKind { order, registration, check_pay };
const char* name_of(LoadKind kind);

// `count` order lines numbered from 1, each a different title, price and quantity.
std::vector<OrderLine> numbered_lines(int count);

// How one request of the load ended.
enum class Outcome {
  as_expected,
  no_reply,      // refused, reset, or no whole reply in time
  server_error,  // a 5xx, the balancer's own or a process's
  other_reply,   // any other status or body than the one this request must get
};
const char* name_of(Outcome outcome);

struct LoadRequest {
  LoadKind kind = LoadKind::order;
  std::string key;  // the order's uuid, or the registered address; empty for a payment check
  int lines = 0;    // an order's
  int expected_status = 200;
  std::string expected_body;
  // The load's phase (OrderLoad::set_phase) when the request was sent and when its reply came.
  int sent_in = 0;
  int answered_in = 0;
  std::chrono::steady_clock::time_point answered_at;  // when the reply came, or the client gave up
  std::optional<RawReply> reply;
  Outcome outcome() const;
  bool as_expected() const { return outcome() == Outcome::as_expected; }
};

struct LoadOptions {
  int port = 0;  // where every request goes: the balancer's, or one process's
  // One client thread per entry, each sending requests of its kind one after another, each on a
  // new connection.
  std::vector<LoadKind> clients;
  // Requests each client sends; 0: until stop().
  int requests_per_client = 0;
  // Registered addresses are <prefix><client>-<n>@shop.ru, so that the audit finds this load's.
  std::string account_prefix = "load-";
  // A payment check client asks about a payment it starts through `port` before the load runs
  // (/api/pay, which needs the payment service); the stand-in service never says paid.
  std::string check_pay_body = "GTHO";
  // A client's wait after a request that did not get its reply, as a front end would wait before
  // trying again; none by default. While every process is out, the balancer's 503 comes back in
  // microseconds, and clients that never wait would send tens of thousands of requests.
  std::chrono::milliseconds pause_after_failure{0};
  // How long a client waits for each reply before it counts as none.
  std::chrono::milliseconds reply_wait = std::chrono::seconds(10);
};

// Counts of requests by kind and outcome.
struct LoadTally {
  std::map<LoadKind, std::map<Outcome, int>> counts;
  std::string example_failure;  // the first failed request's reply, or what happened to it
  int total() const;
  int failed() const;
  int failed(LoadKind kind) const;
  int count(LoadKind kind, Outcome outcome) const;
  // "order: 120 as expected, 2 no reply; registration: ..." and the example, for a failure message.
  std::string describe() const;
};

class OrderLoad {
 public:
  // Starts the clients; throws when the payment a check client needs cannot be started.
  explicit OrderLoad(LoadOptions options);
  ~OrderLoad();  // stop()
  OrderLoad(const OrderLoad&) = delete;
  OrderLoad& operator=(const OrderLoad&) = delete;

  int replies() const { return replies_; }
  const std::string& account_prefix() const { return options_.account_prefix; }
  // True once `count` replies came back; false when the time ran out or every client ended first.
  bool wait_for_replies(int count, std::chrono::seconds within = std::chrono::seconds(30)) const;
  // Marks the requests sent from now on, e.g. 1 once a process is gone.
  void set_phase(int phase) { phase_ = phase; }
  // True once `count` requests of `kind` sent in `phase` got the reply they must get; false when
  // the time ran out first. For a wait until service is back after a failure.
  bool wait_for_as_expected(LoadKind kind, int phase, int count, std::chrono::seconds within) const;
  // The clients end after their request in flight; joined. Idempotent.
  void stop();
  // With requests_per_client: every client has sent them all; joined.
  void finish();

  // After stop(): every request in the order each client sent them.
  std::vector<LoadRequest> requests() const;
  // After stop(): the requests that `which` selects (all of them by default), counted.
  LoadTally tally(const std::function<bool(const LoadRequest&)>& which = {}) const;

 private:
  void run_client(int client, LoadKind kind);

  LoadOptions options_;
  std::string check_pay_request_;
  std::vector<std::vector<LoadRequest>> sent_;  // one per client, written by its thread only
  std::atomic<int> replies_{0};
  std::atomic<int> clients_done_{0};
  std::atomic<int> phase_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex as_expected_lock_;
  std::map<std::pair<LoadKind, int>, int> as_expected_;  // by kind and phase sent in
  std::vector<std::thread> threads_;
};

// What PostgreSQL holds of the shop: order_id -> its number of lines, the addresses registered
// with a prefix, and rows of order_list that share an order_id.
struct StoredShop {
  std::map<std::string, int> orders;
  std::set<std::string> accounts;
  int repeated_order_rows = 0;
};
// Through a psql that runs the statement it is given (tuples only, unaligned); empty while no
// process has created the tables.
std::map<std::string, int> read_stored_orders(const std::function<std::string(const std::string&)>& psql);
StoredShop read_stored_shop(const std::function<std::string(const std::string&)>& psql,
                            const std::string& account_prefix);

// Acknowledged requests against what is stored.
struct StorageAudit {
  int acknowledged_orders = 0;
  int acknowledged_accounts = 0;
  // A reply said success for what is not stored.
  int missing_orders = 0;
  int missing_accounts = 0;
  // Stored with other lines than sent: cut short, or written twice.
  int orders_with_other_lines = 0;
  int repeated_order_rows = 0;
  // Stored though no reply acknowledged it: fine where a reply may be lost (a process killed
  // between its commit and its reply), a fault where every reply must come back.
  int orders_not_acknowledged = 0;
  int accounts_not_acknowledged = 0;
  std::string examples;  // one line per kind of fault found
  bool whole() const {
    return missing_orders == 0 && missing_accounts == 0 && orders_with_other_lines == 0 && repeated_order_rows == 0;
  }
};
StorageAudit audit_storage(const std::vector<LoadRequest>& requests, const StoredShop& stored);

}  // namespace vemra::testing
