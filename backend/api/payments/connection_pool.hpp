#pragma once
// Kept-alive connections to the payment service between calls: at most a few per host, each
// closed once it has been idle too long. A connection is held as its bare descriptor while idle,
// so that a call on any I/O thread can take it up. A call that finds none idle waits a moment for
// one that another call is about to give back, before it opens a new one: under load, a connection
// goes from call to call without ever lying idle. A host that has closed a kept connection under
// us gets none kept for a while (note_closed_by_service).
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/base/task.hpp"

namespace vemra::payments {

struct IdleConnection {
  int fd = -1;
  bool v6 = false;  // the address family of its socket
};

// Whether a kept connection can carry another request: still open and silent. A peer that has
// closed it (with or without saying so in its last reply), or sends what no request asked for,
// makes it unusable. Looks without waiting and without taking anything from the socket.
bool still_usable(int fd);

class ConnectionPool {
 public:
  ConnectionPool(std::size_t max_idle_per_host, std::chrono::milliseconds idle_limit);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently kept connection to `key` that is still open and quiet, or one that a call
  // gives back within a moment; none when neither comes. Resumes on `io`'s thread.
  Task<std::optional<IdleConnection>> acquire(const std::string& key, boost::asio::io_context& io);
  // Hands the connection to a call waiting for one (one on the giver's own I/O thread `io` first),
  // which checks it before it sends on it, as it checks every kept connection; else keeps it while
  // fewer than the limit are kept for its host; otherwise closes it.
  void give_back(const std::string& key, IdleConnection connection, boost::asio::io_context* io = nullptr);
  std::size_t idle_count() const;

  // A kept connection to `key` turned out closed by the service (found so before use, or broken
  // under a request). Such a service, or a forwarder in front of it, closes its connections right
  // after its replies without saying so, and a connection handed on at once may cross that close
  // with a request on its way, which then must fail as sent. So for as long as a connection would
  // be kept idle, connections to that host are closed after their call instead of kept or handed on.
  void note_closed_by_service(const std::string& key);
  // Whether connections to `key` are not kept now, for the reason above.
  bool closes_after_replies(const std::string& key);

 private:
  struct Idle {
    std::string key;
    IdleConnection connection;
    std::chrono::steady_clock::time_point expires;
  };
  struct Waiter;
  std::optional<IdleConnection> take(const std::string& key);
  void close_expired();
  bool closes_after_replies_locked(const std::string& key, std::chrono::steady_clock::time_point now);

  const std::size_t max_idle_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  // Hosts that closed a kept connection under us, each until when nothing is kept for it.
  std::map<std::string, std::chrono::steady_clock::time_point> closing_hosts_;
  bool stopping_ = false;
  std::thread closer_;  // last: it starts running as soon as it is made
};

}  // namespace vemra::payments
