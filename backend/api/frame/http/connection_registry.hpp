#pragma once
// The connections of one I/O thread that a stop waits for. A stop drains them in two steps: from
// `begin_drain` on, every reply says `Connection: close` and ends its connection; from
// `close_idle` on, a connection that waits for its next request is closed, and one that would
// begin to wait closes instead. The stop ends once none is left open.
//
// Connections join and leave under a lock, once each in their lives, never per request.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_set>

namespace vemra::frame {

// What the registry asks of a connection; called with the registry's lock held, on the
// connection's own I/O thread.
class DrainedConnection {
 public:
  virtual void close_if_idle() = 0;

 protected:
  ~DrainedConnection() = default;
};

class ConnectionRegistry {
 public:
  void join(DrainedConnection* c) {
    std::lock_guard guard(lock_);
    open_.insert(c);
  }
  // From the connection's destructor, on any thread: once it returns, the registry no longer
  // touches the connection.
  void leave(DrainedConnection* c) {
    std::lock_guard guard(lock_);
    open_.erase(c);
  }

  void begin_drain() { draining_.store(true); }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

  // On the I/O thread of these connections.
  void close_idle() {
    idle_closing_.store(true);
    std::lock_guard guard(lock_);
    for (DrainedConnection* c : open_) c->close_if_idle();
  }
  bool closing_idle() const { return idle_closing_.load(); }

  std::size_t open_count() const {
    std::lock_guard guard(lock_);
    return open_.size();
  }

 private:
  mutable std::mutex lock_;
  std::unordered_set<DrainedConnection*> open_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> idle_closing_{false};
};

}  // namespace vemra::frame
