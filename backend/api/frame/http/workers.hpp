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
  // Queues the task. False when it needs a new thread that could not be started (threads or process
  // ids exhausted): the task stays queued, for a busy thread that frees up or for `start_missing`.
  bool run(std::function<void()> task);
  // Starts threads for queued tasks that no idle thread waits for. False while one cannot be started.
  bool start_missing();

 private:
  bool start_thread();
  void work();
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

}  // namespace vemra::frame
