// Coroutine tasks: results and failures travel to the awaiting coroutine, waits that end at once
// or on another thread resume it where they should, and the home is inherited.
#include "frame/base/task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vemra {
namespace {

// An executor whose posted work runs when the test says so, on the test's thread.
class QueueExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(work));
  }
  // Runs what is queued until nothing is.
  int drain() {
    int ran = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard guard(lock_);
        if (queue_.empty()) return ran;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
      ++ran;
    }
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
};

Task<int> forty_two() { co_return 42; }

Task<int> twice(Task<int> inner) { co_return 2 * co_await std::move(inner); }

Task<int> fails() {
  throw std::runtime_error("inner failure");
  co_return 0;
}

TEST(Task, ResultsTravelOutwardsThroughNestedTasks) {
  QueueExecutor home;
  int seen = 0;
  bool ended = false;
  start_task(
      [&]() -> Task<> {
        seen = co_await twice(forty_two());
      }(),
      home, [&](TaskEnd end) { ended = !end.error; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, 84);
}

TEST(Task, AFailureReachesTheEndWithWhereItHappened) {
  QueueExecutor home;
  TaskEnd end;
  start_task(twice(fails()), home, [&](TaskEnd e) { end = std::move(e); });
  ASSERT_TRUE(end.error);
  EXPECT_THROW(std::rethrow_exception(end.error), std::runtime_error);
  EXPECT_FALSE(end.trace.empty());
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Starts `task` from `depth` nested calls, so that a trace taken where it fails shows those calls.
[[gnu::noinline]] void start_from_depth(int depth, Task<> task, QueueExecutor& home, TaskEnd& end) {
  if (depth > 0) {
    start_from_depth(depth - 1, std::move(task), home, end);
    asm volatile("" ::: "memory");  // keeps the call from being a tail call
    return;
  }
  start_task(std::move(task), home, [&](TaskEnd e) { end = std::move(e); });
}

// A failure that was caught leaves nothing behind: the next failure on the same thread, even in
// another task, is reported with its own trace, taken where it happened.
TEST(Task, ACaughtFailureLendsItsTraceToNoLaterOne) {
  QueueExecutor home;
  TaskEnd caught_end;
  start_task(
      []() -> Task<> {
        try {
          co_await fails();
        } catch (const std::runtime_error&) {
        }
      }(),
      home, [&](TaskEnd e) { caught_end = std::move(e); });
  ASSERT_FALSE(caught_end.error);

  constexpr int depth = 50;
  TaskEnd later;
  start_from_depth(depth, []() -> Task<> {
    throw std::logic_error("later failure");
    co_return;
  }(), home, later);
  ASSERT_TRUE(later.error);
  EXPECT_THROW(std::rethrow_exception(later.error), std::logic_error);
  EXPECT_GE(lines_of(later.trace), static_cast<std::size_t>(depth)) << later.trace;
}

TEST(Task, AWaitThatEndsAtOnceDoesNotSuspend) {
  QueueExecutor home;
  int got = 0;
  start_task(
      [&]() -> Task<> { got = co_await suspend_until<int>([](Completion<int> done) { done(7); }); }(), home,
      [](TaskEnd) {});
  EXPECT_EQ(got, 7);
  EXPECT_EQ(home.drain(), 0);
}

TEST(Task, AWaitEndedOnAnotherThreadResumesThereOrAtHome) {
  for (const Resume where : {Resume::where_completed, Resume::at_home}) {
    QueueExecutor home;
    std::thread::id resumed_on;
    std::promise<void> finished;
    std::jthread other;
    // A coroutine lambda keeps its captures in the lambda object, which must outlive its waits.
    const auto body = [&]() -> Task<> {
      Executor& inherited = co_await this_home();
      EXPECT_EQ(&inherited, &home);
      co_await suspend_until<bool>(
          [&](Completion<bool> done) {
            other = std::jthread([done] {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              done(true);
            });
          },
          where);
      resumed_on = std::this_thread::get_id();
    };
    start_task(body(), home, [&](TaskEnd) { finished.set_value(); });
    if (where == Resume::where_completed) {
      finished.get_future().wait();
      EXPECT_NE(resumed_on, std::this_thread::get_id());
    } else {
      other.join();
      EXPECT_EQ(home.drain(), 1);
      EXPECT_EQ(resumed_on, std::this_thread::get_id());
    }
  }
}

TEST(Task, RunInlineGivesTheResultOfATaskThatNeverWaits) {
  EXPECT_EQ(run_inline(twice(forty_two())), 84);
  EXPECT_THROW(run_inline(fails()), std::runtime_error);
}

}  // namespace
}  // namespace vemra
