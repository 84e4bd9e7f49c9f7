#pragma once
// Runs a task to its end on the calling thread, which is its home meanwhile: for start-up, tests and
// tools, which have no I/O thread. Gives its result, or throws what it threw.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "frame/base/task.hpp"

namespace vemra {

namespace detail {

// What is posted to the waiting thread, run there in order.
class WaitingThread final : public Executor {
 public:
  // Both notify under the lock: once it is released the waiting thread may see the end, return
  // and destroy this, condition variable included.
  void post(std::function<void()> work) override {
    std::lock_guard guard(lock_);
    work_.push_back(std::move(work));
    ready_.notify_one();
  }
  void end(TaskEnd end) {
    std::lock_guard guard(lock_);
    end_ = std::move(end);
    ready_.notify_one();
  }
  // Runs posted work until the task has ended; gives how it ended.
  TaskEnd run() {
    std::unique_lock guard(lock_);
    for (;;) {
      ready_.wait(guard, [&] { return end_ || !work_.empty(); });
      if (work_.empty()) return std::move(*end_);
      auto work = std::move(work_.front());
      work_.pop_front();
      guard.unlock();
      work();
      guard.lock();
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  std::optional<TaskEnd> end_;
};

}  // namespace detail

inline void wait_for(Task<> task) {
  detail::WaitingThread home;
  start_task(std::move(task), home, [&home](TaskEnd end) { home.end(std::move(end)); });
  const TaskEnd end = home.run();
  if (end.error) std::rethrow_exception(end.error);
}

template <class T>
T wait_for(Task<T> task) {
  std::optional<T> result;
  auto keep = [](Task<T> inner, std::optional<T>& out) -> Task<> { out.emplace(co_await std::move(inner)); };
  wait_for(keep(std::move(task), result));
  return std::move(*result);
}

}  // namespace vemra
