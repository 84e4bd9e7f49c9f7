#pragma once
// Threads that run handlers. Handlers block (database, payment service, password hashing), so the
// pool never caps them: a task that finds no idle thread gets a new one. Idle threads end after a while.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace vemra::frame {

class WorkerPool {
 public:
  void run(std::function<void()> task);

 private:
  void work();
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

}  // namespace vemra::frame
