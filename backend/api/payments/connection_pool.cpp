#include "payments/connection_pool.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

namespace vemra::payments {

namespace {

using Clock = std::chrono::steady_clock;

// How long a call waits for a connection that another call gives back before it opens one: a
// loopback connect costs about a tenth of a millisecond of CPU on either side, and under load a
// connection comes back within a fraction of that; without load nothing comes and the call goes
// on after this little while.
constexpr std::chrono::microseconds connection_wait_limit{1000};

}  // namespace

bool still_usable(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ConnectionPool::ConnectionPool(std::size_t max_idle_per_host, std::chrono::milliseconds idle_limit)
    : max_idle_(max_idle_per_host), idle_limit_(idle_limit), closer_([this] { close_expired(); }) {}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  closer_.join();
  for (const Idle& idle : idle_) ::close(idle.connection.fd);
}

// A call waiting for a connection: handed one by `give_back`, or nothing when its wait is over;
// whichever comes first, once, on the waiter's own I/O thread.
struct ConnectionPool::Waiter {
  Waiter(std::string k, boost::asio::io_context& io, Completion<std::optional<IdleConnection>> d)
      : key(std::move(k)), io(io), timer(io), done(d) {}
  std::string key;
  boost::asio::io_context& io;
  boost::asio::steady_timer timer;
  Completion<std::optional<IdleConnection>> done;
  bool answered = false;  // under the pool's lock
};

Task<std::optional<IdleConnection>> ConnectionPool::acquire(const std::string& key, boost::asio::io_context& io) {
  if (auto idle = take(key)) co_return idle;
  // No call hands one on to a host whose connections are not kept: nothing to wait for.
  if (closes_after_replies(key)) co_return std::nullopt;
  co_return co_await suspend_until<std::optional<IdleConnection>>(
      [&](Completion<std::optional<IdleConnection>> done) {
        auto waiter = std::make_shared<Waiter>(key, io, done);
        {
          std::lock_guard guard(lock_);
          waiters_.push_back(waiter);
        }
        waiter->timer.expires_after(connection_wait_limit);
        waiter->timer.async_wait([this, waiter](boost::system::error_code ec) {
          if (ec) return;
          {
            std::lock_guard guard(lock_);
            if (waiter->answered) return;
            waiter->answered = true;
            std::erase(waiters_, waiter);
          }
          waiter->done(std::nullopt);
        });
      });
}

std::optional<IdleConnection> ConnectionPool::take(const std::string& key) {
  std::vector<int> unusable;
  std::optional<IdleConnection> found;
  {
    std::lock_guard guard(lock_);
    // The most recently kept first: it is the least likely to have been closed by the peer.
    for (std::size_t i = idle_.size(); i-- > 0 && !found;) {
      if (idle_[i].key != key) continue;
      const IdleConnection connection = idle_[i].connection;
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      if (still_usable(connection.fd)) {
        found = connection;
      } else {
        unusable.push_back(connection.fd);
        closing_hosts_[key] = Clock::now() + idle_limit_;
      }
    }
  }
  for (int fd : unusable) ::close(fd);
  return found;
}

void ConnectionPool::give_back(const std::string& key, IdleConnection connection, boost::asio::io_context* io) {
  std::shared_ptr<Waiter> waiting;
  {
    std::lock_guard guard(lock_);
    if (closes_after_replies_locked(key, Clock::now())) {
      ::close(connection.fd);
      return;
    }
    // A waiter on the same I/O thread goes on without waking another thread.
    auto chosen = waiters_.end();
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->key != key) continue;
      if (chosen == waiters_.end()) chosen = it;
      if (&(*it)->io == io) {
        chosen = it;
        break;
      }
    }
    if (chosen != waiters_.end()) {
      waiting = *chosen;
      waiting->answered = true;
      waiters_.erase(chosen);
    }
  }
  if (waiting) {
    boost::asio::post(waiting->io, [waiting, connection] {
      waiting->timer.cancel();
      waiting->done(connection);
    });
    return;
  }
  {
    std::lock_guard guard(lock_);
    const auto kept = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
    if (static_cast<std::size_t>(kept) < max_idle_) {
      idle_.push_back({key, connection, Clock::now() + idle_limit_});
      connection.fd = -1;
    }
  }
  if (connection.fd >= 0) ::close(connection.fd);
  wake_.notify_all();
}

void ConnectionPool::note_closed_by_service(const std::string& key) {
  std::lock_guard guard(lock_);
  closing_hosts_[key] = Clock::now() + idle_limit_;
}

bool ConnectionPool::closes_after_replies(const std::string& key) {
  std::lock_guard guard(lock_);
  return closes_after_replies_locked(key, Clock::now());
}

bool ConnectionPool::closes_after_replies_locked(const std::string& key, Clock::time_point now) {
  const auto found = closing_hosts_.find(key);
  if (found == closing_hosts_.end()) return false;
  // Once the time is over, its connections are kept again, and the first found closed tells anew.
  if (now < found->second) return true;
  closing_hosts_.erase(found);
  return false;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard guard(lock_);
  return idle_.size();
}

// Closes idle connections as they reach the idle limit, so that none outlives it by more than a moment.
void ConnectionPool::close_expired() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (idle_.empty()) {
      wake_.wait(guard);
      continue;
    }
    auto earliest = std::min_element(idle_.begin(), idle_.end(),
                                     [](const Idle& a, const Idle& b) { return a.expires < b.expires; });
    // A copy: wait_until keeps reading its argument, and the vector may move while we wait.
    const Clock::time_point due = earliest->expires;
    if (Clock::now() < due) {
      wake_.wait_until(guard, due);
      continue;
    }
    const int fd = earliest->connection.fd;
    idle_.erase(earliest);
    guard.unlock();
    ::close(fd);
    guard.lock();
  }
}

}  // namespace vemra::payments
