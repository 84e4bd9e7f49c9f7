/*
 * Queues tasks for detached threads that take them in order and wait for more. One mutex guards
 * queue and idle count, so comparing the two shows whether another thread is needed.
 */
#include "frame/http/workers.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "frame/base/log.hpp"

namespace vemra::frame {

namespace {
// An idle thread is kept this long for the next task before it ends.
constexpr auto idle_thread_lifetime = std::chrono::seconds(30);
}  // namespace

bool WorkerPool::run(std::function<void()> task) {
  bool needs_thread;
  {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    // A notified thread stays counted as idle until it wakes, but so does its queued task: with
    // one idle thread, a second task makes 2 > 1.
    needs_thread = tasks_.size() > idle_;
  }
  if (needs_thread) return start_thread();
  ready_.notify_one();
  return true;
}

bool WorkerPool::start_missing() {
  {
    std::lock_guard guard(lock_);
    if (tasks_.size() <= idle_) return true;
  }
  return start_thread();
}

bool WorkerPool::start_thread() {
  try {
    std::thread([this] { work(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    log_line(std::string("http: cannot start a worker thread: ") + e.what());
    return false;
  }
}

void WorkerPool::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    while (tasks_.empty()) {
      ++idle_;
      const bool woken = ready_.wait_for(guard, idle_thread_lifetime, [&] { return !tasks_.empty(); });
      --idle_;
      // The queue was still empty at the timeout, under the lock, so no task is left behind.
      if (!woken) return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    task();
    // Destroys the captures while unlocked, so their destructors may call `run`.
    task = nullptr;
    guard.lock();
  }
}

}  // namespace vemra::frame
