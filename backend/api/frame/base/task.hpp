#pragma once
// Coroutines for work that waits without holding a thread: a handler reads its body, asks the
// database or calls the payment service, and its steps run where each wait ends, one at a time.
//
//   Task<int> answer() { co_return 42; }
//   Task<> handler(...) { auto n = co_await answer(); ... }
//
// A Task starts when it is awaited (or given to `start_task`) and hands its result to the one
// coroutine that awaits it, a failure with the trace of where it happened. Every coroutine has a
// home: the executor it was started with (its connection's I/O thread, or the thread of wait_for),
// inherited by the tasks it awaits. Waits that end on a thread that must not be held (the database
// writer, an output thread) resume their coroutine at home; the others resume it where they ended.
#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "frame/base/stack_trace.hpp"

namespace vemra {

// Where coroutines resume: the thread (or threads) behind it runs what is posted, in order.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `work` later, never inside this call.
  virtual void post(std::function<void()> work) = 0;
};

namespace detail {

struct PromiseBase {
  Executor* home = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::string trace;  // where `error` left the innermost coroutine
  // The failure of a task this coroutine awaited, as it was handed in: if that same exception
  // leaves this coroutine too, it keeps the trace of where it first left one. A failure that is
  // caught here and followed by another gets the other's own trace.
  std::exception_ptr awaited_error;
  std::string awaited_trace;
  // Set by the first of the two to arrive: the awaiter, once the task has suspended or ended, and
  // the task, at its end. The second goes on with the awaiting coroutine. A task that ends at once
  // thus returns to its awaiter without a nested call, so a loop of such awaits keeps its stack
  // flat whether or not the compiler turns resumptions into tail calls (it does not under ASan).
  std::atomic<bool> one_side_arrived{false};

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> done) noexcept {
      PromiseBase& promise = done.promise();
      // The awaiter suspended meanwhile: it is resumed here, on the thread that ended the task.
      if (promise.one_side_arrived.exchange(true, std::memory_order_acq_rel) && promise.continuation)
        promise.continuation.resume();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() {
    error = std::current_exception();
    trace = error == awaited_error ? std::move(awaited_trace) : frame::stack_trace();
    awaited_error = nullptr;
  }

  // Passes a failure on to the awaiting coroutine, with where it happened.
  void rethrow_if_failed(PromiseBase* awaiting) {
    if (!error) return;
    if (awaiting) {
      awaiting->awaited_error = error;
      awaiting->awaited_trace = std::move(trace);
    }
    std::rethrow_exception(error);
  }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take(PromiseBase* awaiting) {
    rethrow_if_failed(awaiting);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() {}
  void take(PromiseBase* awaiting) { rethrow_if_failed(awaiting); }
};

// Runs an awaited task until it suspends or ends; whether its awaiter must suspend meanwhile.
template <class Handle>
bool run_awaited(Handle task, Executor* home, std::coroutine_handle<> awaiting) {
  task.promise().home = home;
  task.promise().continuation = awaiting;
  task.resume();
  return !task.promise().one_side_arrived.exchange(true, std::memory_order_acq_rel);
}

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaiting a task runs it, at the awaiting coroutine's home, until it hands back its result.
  struct Awaiter {
    Handle task;
    detail::PromiseBase* awaiting_promise = nullptr;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      awaiting_promise = &awaiting.promise();
      return detail::run_awaited(task, awaiting.promise().home, awaiting);
    }
    T await_resume() { return task.promise().take(awaiting_promise); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

  Handle release() { return std::exchange(handle_, {}); }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle_;
};

// The home of the awaiting coroutine: `Executor& home = co_await this_home();`.
struct this_home {
  Executor* found = nullptr;
  bool await_ready() noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> awaiting) noexcept {
    found = awaiting.promise().home;
    return false;
  }
  Executor& await_resume() noexcept { return *found; }
};

// Where a coroutine resumes after a wait that ended on another thread.
enum class Resume {
  where_completed,  // on the thread that ended the wait
  at_home,          // posted to the coroutine's home; for waits that end on a thread that must go on
};

// Hands a result to a suspended coroutine: called once, from any thread.
template <class T>
class Completion;

namespace detail {

// The awaiter behind `suspend_until`: a wait that may end before it has even begun (on the very
// thread that started it) resumes nothing; the coroutine then simply goes on.
template <class T, class Start>
class CallbackAwaiter {
 public:
  CallbackAwaiter(Start start, Resume where) : start_(std::move(start)), where_(where) {}

  bool await_ready() noexcept { return false; }

  template <class P>
  bool await_suspend(std::coroutine_handle<P> awaiting) {
    home_ = awaiting.promise().home;
    awaiting_ = awaiting;
    start_(Completion<T>(this));
    // 1: completed already, inside start_; go on without suspending.
    return state_.exchange(suspended) != completed;
  }

  T await_resume() { return std::move(*result_); }

  void complete(T&& value) {
    result_.emplace(std::move(value));
    // Past this exchange, `this` may be gone once the coroutine runs on.
    Executor* home = home_;
    const std::coroutine_handle<> awaiting = awaiting_;
    const Resume where = where_;
    if (state_.exchange(completed) != suspended) return;
    if (where == Resume::at_home && home) home->post([awaiting] { awaiting.resume(); });
    else awaiting.resume();
  }

 private:
  static constexpr int starting = 0;
  static constexpr int completed = 1;
  static constexpr int suspended = 2;

  Start start_;
  Resume where_;
  Executor* home_ = nullptr;
  std::coroutine_handle<> awaiting_;
  std::optional<T> result_;
  std::atomic<int> state_{starting};
};

}  // namespace detail

template <class T>
class Completion {
 public:
  void operator()(T value) const { complete_(awaiter_, std::move(value)); }

 private:
  template <class, class>
  friend class detail::CallbackAwaiter;
  template <class Start>
  explicit Completion(detail::CallbackAwaiter<T, Start>* awaiter)
      : awaiter_(awaiter), complete_([](void* a, T&& v) {
          static_cast<detail::CallbackAwaiter<T, Start>*>(a)->complete(std::move(v));
        }) {}
  void* awaiter_;
  void (*complete_)(void*, T&&);
};

// Suspends the awaiting coroutine until `start`, called with a Completion<T>, has it called with the
// result: `int n = co_await suspend_until<int>([&](Completion<int> done) { later(done); });`.
template <class T, class Start>
detail::CallbackAwaiter<T, Start> suspend_until(Start start, Resume where = Resume::where_completed) {
  return detail::CallbackAwaiter<T, Start>(std::move(start), where);
}

// How a task started with `start_task` ended.
struct TaskEnd {
  std::exception_ptr error;  // set when the task stopped abnormally
  std::string trace;         // where the exception left the innermost coroutine
};

namespace detail {

struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// The outermost coroutine: awaits the task, then reports how it ended.
template <class T>
Detached run_detached(Task<T> task, Executor* home, std::function<void(TaskEnd)> done) {
  struct Homed {
    typename Task<T>::Handle task;
    Executor* home;
    bool await_ready() noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept { return run_awaited(task, home, awaiting); }
    void await_resume() noexcept {}
  };
  auto handle = task.release();
  co_await Homed{handle, home};
  TaskEnd end{handle.promise().error, std::move(handle.promise().trace)};
  handle.destroy();
  done(std::move(end));
}

}  // namespace detail

// Runs `task` with `home` as its home: its first steps now, on the calling thread, the rest where
// its waits resume it. `done` is called on the thread that finished it.
template <class T>
void start_task(Task<T> task, Executor& home, std::function<void(TaskEnd)> done) {
  detail::run_detached(std::move(task), &home, std::move(done));
}

// Runs a task whose awaits all complete at once, here and now, and gives its result (an exception
// it threw is thrown here). A task that waits after all is a fault in the program: it ends it.
template <class T>
T run_inline(Task<T> task) {
  auto handle = task.release();
  handle.resume();
  if (!handle.done()) std::terminate();
  struct Destroy {
    typename Task<T>::Handle h;
    ~Destroy() { h.destroy(); }
  } destroy{handle};
  return handle.promise().take(nullptr);
}

}  // namespace vemra
