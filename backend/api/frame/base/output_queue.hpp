#pragma once
// Standard output and standard error, written by a thread of their own: a descriptor whose reader
// stalls (a log collector that pauses, a full pipe) holds up that thread and the requests that
// print, never the threads that serve connections. Each put is written whole and in the order it
// was queued, so a request's lines keep their order and a line is never split by another.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "frame/base/task.hpp"

namespace vemra::frame {

class OutputQueue {
 public:
  explicit OutputQueue(int fd);
  // Lives as long as the process: its thread may be blocked in a write that never returns.
  ~OutputQueue() = delete;
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `bytes` now, however far the descriptor is behind: for the few lines that come from no
  // request (start-up, the server's own failures), which must not wait and cannot be dropped.
  void put(std::string bytes);

  // Queues `bytes` if the descriptor is not too far behind and nobody waits before them, and says
  // so; otherwise keeps them and calls `admitted` once they are queued, from the writing thread.
  bool put_or_wait(std::string& bytes, std::function<void()> admitted);

  // Returns once everything queued or waiting so far has been written (or refused by the descriptor).
  void flush();

 private:
  struct Waiting {
    std::string bytes;
    std::function<void()> admitted;
  };

  bool has_room_for(std::size_t size) const;
  void write_loop();

  const int fd_;
  std::mutex lock_;
  std::condition_variable ready_;    // bytes to write
  std::condition_variable written_;  // everything written
  std::string pending_;              // queued, not yet taken by the writing thread
  std::size_t unwritten_ = 0;        // queued and not yet written, the piece in writing included
  std::deque<Waiting> waiting_;
  std::thread writer_;
};

// The process's two queues, started on first use.
OutputQueue& standard_output();
OutputQueue& standard_error();

// Queues `bytes` on `queue` for a request: the awaiting coroutine goes on at once while the queue
// keeps up, and waits, resumed at home, while the queue is too far behind.
[[nodiscard]] inline auto queue_for_request(OutputQueue& queue, std::string bytes) {
  return suspend_until<bool>(
      [&queue, bytes = std::move(bytes)](Completion<bool> done) mutable {
        if (queue.put_or_wait(bytes, [done] { done(true); })) done(true);
      },
      Resume::at_home);
}

// Starts both queues' threads now rather than at their first line.
void start_output();

// Writes out everything queued on both, standard output first: before the process ends on purpose.
void flush_output();

}  // namespace vemra::frame
