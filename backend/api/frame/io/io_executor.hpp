#pragma once
// An I/O thread as a coroutine home: what waits on a socket (a connection, the payment service,
// the PostgreSQL server) runs on the io_context of the coroutine's home, and resumes there.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "frame/base/task.hpp"

namespace vemra::frame {

// How long the io_context runs: a server's I/O threads run until the process ends; a test's or a
// tool's only while it waits for one task. What keeps sockets open between tasks (a pool of
// database connections) keeps them only on the former.
enum class IoLifetime { one_call, whole_process };

class IoExecutor final : public Executor {
 public:
  explicit IoExecutor(boost::asio::io_context& io, IoLifetime lifetime = IoLifetime::one_call)
      : io_(io), lifetime_(lifetime) {}
  void post(std::function<void()> work) override { boost::asio::post(io_, std::move(work)); }
  boost::asio::io_context& context() { return io_; }
  // Whether the calling thread is the one running this context.
  bool running_here() const { return io_.get_executor().running_in_this_thread(); }
  IoLifetime lifetime() const { return lifetime_; }

 private:
  boost::asio::io_context& io_;
  const IoLifetime lifetime_;
};

// The I/O thread behind a coroutine's home; null for a home that is none (the thread of wait_for).
inline IoExecutor* io_home_of(Executor& home) { return dynamic_cast<IoExecutor*>(&home); }

// Runs a task to its end with `io`, run on the calling thread, as its home: for tests and tools,
// which have no I/O thread. Throws what the task threw.
inline void run_to_end(Task<> task, boost::asio::io_context& io) {
  io.restart();  // stopped when an earlier call left it without work
  auto busy = boost::asio::make_work_guard(io);
  IoExecutor home(io);
  std::optional<TaskEnd> end;
  // The task may end on another thread; its end is taken here, on this one.
  start_task(std::move(task), home, [&](TaskEnd e) {
    boost::asio::post(io, [&end, e = std::move(e)]() mutable { end = std::move(e); });
  });
  while (!end) io.run_one();
  if (end->error) std::rethrow_exception(end->error);
}

template <class T>
T run_to_end(Task<T> task, boost::asio::io_context& io) {
  std::optional<T> result;
  auto keep = [](Task<T> inner, std::optional<T>& out) -> Task<> { out.emplace(co_await std::move(inner)); };
  run_to_end(keep(std::move(task), result), io);
  return std::move(*result);
}

namespace detail {

// The calling thread's io_context for run_to_end. It outlives the call and the thread: a thread
// that ended one of the task's waits (a hash thread resuming it at home) may still be inside its
// post() when the task, resumed, has already ended, and destroying the context under it would be
// undefined. A thread that ends hands its context on to the next thread that needs one.
class LeasedIo {
 public:
  LeasedIo() {
    std::lock_guard guard(lock());
    auto& free = spare();
    if (free.empty()) {
      io_ = new boost::asio::io_context(1);
    } else {
      io_ = free.back();
      free.pop_back();
    }
  }
  ~LeasedIo() {
    std::lock_guard guard(lock());
    spare().push_back(io_);
  }
  boost::asio::io_context& io() { return *io_; }

 private:
  static std::mutex& lock() {
    static std::mutex shared;
    return shared;
  }
  // Kept for the whole process.
  static std::vector<boost::asio::io_context*>& spare() {
    static auto* contexts = new std::vector<boost::asio::io_context*>();
    return *contexts;
  }
  boost::asio::io_context* io_;
};

}  // namespace detail

// The same on the calling thread's own io_context.
template <class T = void>
T run_to_end(Task<T> task) {
  thread_local detail::LeasedIo leased;
  return run_to_end(std::move(task), leased.io());
}

}  // namespace vemra::frame
