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

void WorkerPool::run(std::function<void()> task) {
  bool needs_thread;
  {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    needs_thread = tasks_.size() > idle_;
  }
  if (needs_thread) {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      // The task stays queued for the next thread that frees up.
      log_line(std::string("http: cannot start a worker thread: ") + e.what());
    }
  } else {
    ready_.notify_one();
  }
}

void WorkerPool::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    while (tasks_.empty()) {
      ++idle_;
      const bool woken = ready_.wait_for(guard, idle_thread_lifetime, [&] { return !tasks_.empty(); });
      --idle_;
      if (!woken) return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    task();
    task = nullptr;
    guard.lock();
  }
}

}  // namespace vemra::frame
