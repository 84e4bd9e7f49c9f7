#include "frame/base/output_queue.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "frame/base/output.hpp"

namespace vemra::frame {

namespace {
// Bytes queued for a descriptor that is behind, past which requests that print wait for it rather
// than grow memory: a few pipe buffers' worth, far above what a reader that keeps up ever leaves.
constexpr std::size_t max_unwritten_bytes = 256 * 1024;
}  // namespace

OutputQueue::OutputQueue(int fd) : fd_(fd), writer_([this] { write_loop(); }) {}

bool OutputQueue::has_room_for(std::size_t size) const {
  // A piece larger than the whole allowance goes in alone, once everything before it is out.
  return unwritten_ == 0 || unwritten_ + size <= max_unwritten_bytes;
}

void OutputQueue::put(std::string bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard guard(lock_);
    unwritten_ += bytes.size();
    pending_.append(bytes);
  }
  ready_.notify_one();
}

bool OutputQueue::put_or_wait(std::string& bytes, std::function<void()> admitted) {
  {
    std::lock_guard guard(lock_);
    if (!waiting_.empty() || !has_room_for(bytes.size())) {
      waiting_.push_back({std::move(bytes), std::move(admitted)});
      return false;
    }
    unwritten_ += bytes.size();
    pending_.append(bytes);
  }
  ready_.notify_one();
  return true;
}

void OutputQueue::flush() {
  std::unique_lock guard(lock_);
  written_.wait(guard, [&] { return unwritten_ == 0 && waiting_.empty(); });
}

void OutputQueue::write_loop() {
  std::string piece;
  std::vector<std::function<void()>> admitted;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      ready_.wait(guard, [&] { return !pending_.empty(); });
      piece.swap(pending_);
    }
    write_all(fd_, piece);
    {
      std::lock_guard guard(lock_);
      unwritten_ -= piece.size();
      // Waiting pieces go in, in their order, as far as the room allows.
      while (!waiting_.empty() && has_room_for(waiting_.front().bytes.size())) {
        Waiting& next = waiting_.front();
        unwritten_ += next.bytes.size();
        pending_.append(next.bytes);
        admitted.push_back(std::move(next.admitted));
        waiting_.pop_front();
      }
      if (unwritten_ == 0 && waiting_.empty()) written_.notify_all();
    }
    piece.clear();
    // Resumes the requests whose bytes are now queued; they go on at their own homes.
    for (auto& resume : admitted) resume();
    admitted.clear();
  }
}

namespace {
// Whatever is still queued when the process returns from main goes out first, as stdio's would.
void flush_at_exit() { flush_output(); }

OutputQueue& started(int fd) {
  static const bool flushes_at_exit = std::atexit(flush_at_exit) == 0;
  (void)flushes_at_exit;
  return *new OutputQueue(fd);
}
}  // namespace

OutputQueue& standard_output() {
  static OutputQueue& queue = started(STDOUT_FILENO);
  return queue;
}

OutputQueue& standard_error() {
  static OutputQueue& queue = started(STDERR_FILENO);
  return queue;
}

void start_output() {
  (void)standard_output();
  (void)standard_error();
}

void flush_output() {
  standard_output().flush();
  standard_error().flush();
}

}  // namespace vemra::frame
