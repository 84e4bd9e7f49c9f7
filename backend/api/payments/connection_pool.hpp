#pragma once
// Kept-alive connections to the payment service between calls: at most a few per host, each
// closed once it has been idle too long. A connection is held as its bare descriptor while idle,
// so that a call on any I/O thread can take it up.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vemra::payments {

struct IdleConnection {
  int fd = -1;
  bool v6 = false;  // the address family of its socket
};

class ConnectionPool {
 public:
  ConnectionPool(std::size_t max_idle_per_host, std::chrono::milliseconds idle_limit);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently kept connection to `key` that is still open and quiet, if any; the ones
  // found closed by the peer on the way are closed here.
  std::optional<IdleConnection> take(const std::string& key);
  // Keeps the connection while fewer than the limit are kept for its host; otherwise closes it.
  void give_back(const std::string& key, IdleConnection connection);
  std::size_t idle_count() const;

 private:
  struct Idle {
    std::string key;
    IdleConnection connection;
    std::chrono::steady_clock::time_point expires;
  };
  void close_expired();

  const std::size_t max_idle_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;
  bool stopping_ = false;
  std::thread closer_;  // last: it starts running as soon as it is made
};

}  // namespace vemra::payments
