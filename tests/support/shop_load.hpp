#pragma once
// A steady load of orders and registrations through one port (the balancer's), each request kept
// with its reply and when it was sent and answered; and the audit of what was acknowledged against
// the rows a database holds.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"

namespace vemra::testing {

using Clock = std::chrono::steady_clock;

struct LoadRequest {
  enum Kind { order, registration } kind = order;
  std::string key;  // the order's uuid, the account's e-mail
  int lines = 0;    // an order's lines
  Clock::time_point sent;
  Clock::time_point answered;
  std::optional<RawReply> reply;
  bool acknowledged() const;  // 200 "OK" for an order, 201 and its body for a registration
};

class ShopLoad {
 public:
  // `clients` threads, each sending an order and then a registration, on and on, until stop().
  ShopLoad(int port, int clients);
  ~ShopLoad();  // stop()
  ShopLoad(const ShopLoad&) = delete;
  ShopLoad& operator=(const ShopLoad&) = delete;

  // Acknowledged requests of `kind` sent at or after `since`.
  int acknowledged(LoadRequest::Kind kind, Clock::time_point since = {}) const;
  // Waits until acknowledged(kind, since) reaches `count`; false when it did not within the time.
  bool wait_for(LoadRequest::Kind kind, int count, Clock::time_point since, std::chrono::seconds within) const;
  // Ends the load once each client's request under way has its reply; every request, in no order.
  const std::vector<LoadRequest>& stop();

 private:
  void run(int client);
  const int port_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<LoadRequest> done_;
  std::vector<std::thread> clients_;
};

// What an audit found wrong, each with an example; empty when nothing.
struct LoadAudit {
  int acknowledged_orders = 0;
  int acknowledged_accounts = 0;
  std::vector<std::string> faults;
};
// Every acknowledged order stored with all its lines and every acknowledged account stored once;
// no order stored with other lines than sent (a part, or lines twice) and no account twice,
// acknowledged or not; and every reply one of those a lost database may cause: the acknowledgement,
// the step's 500, or the balancer's own 503 while no API process is ready. A request without a
// reply (none within the client's wait) is a fault.
LoadAudit audit(const std::vector<LoadRequest>& requests, const std::map<std::string, int>& stored_orders,
                const std::map<std::string, int>& stored_accounts);

}  // namespace vemra::testing
