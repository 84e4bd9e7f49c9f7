#pragma once
// Readers and the writer of this process take turns on the database file here, rather than in
// SQLite's sleeping busy handler. The writer holds its turn only while it commits. Turns are fair
// by phase: a reader that comes while a commit is in progress or waiting waits for that one commit
// only, and the next commit waits for those readers; so neither a stream of reads holds commits
// back, nor a queue of commits holds a read back.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vemra::storage::sqlite {

class TurnLock {
 public:
  void lock_shared() {
    std::unique_lock guard(lock_);
    if (writing_ || writers_waiting_ > 0) {
      // Wait for the end of the commit in progress (or of the one about to start), no longer.
      const std::uint64_t phase = commits_ended_ + 1;
      ++readers_waiting_;
      readers_turn_.wait(guard, [&] { return !writing_ && commits_ended_ >= phase; });
      --readers_waiting_;
      if (admitted_ > 0) --admitted_;
    }
    ++readers_;
  }

  // A read's turn if no commit is in progress or waiting; false otherwise, without waiting.
  bool try_lock_shared() {
    std::lock_guard guard(lock_);
    if (writing_ || writers_waiting_ > 0) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() {
    std::lock_guard guard(lock_);
    if (--readers_ == 0 && writers_waiting_ > 0) writers_turn_.notify_one();
  }

  void lock() {
    std::unique_lock guard(lock_);
    ++writers_waiting_;
    // Readers let in at the end of the last commit go first.
    writers_turn_.wait(guard, [&] { return !writing_ && readers_ == 0 && admitted_ == 0; });
    --writers_waiting_;
    writing_ = true;
  }

  void unlock() {
    std::lock_guard guard(lock_);
    writing_ = false;
    ++commits_ended_;
    admitted_ = readers_waiting_;
    readers_turn_.notify_all();
    if (admitted_ == 0) writers_turn_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable readers_turn_;
  std::condition_variable writers_turn_;
  int readers_ = 0;           // reading now
  int readers_waiting_ = 0;
  int admitted_ = 0;          // let in at the end of a commit, not yet reading
  int writers_waiting_ = 0;
  bool writing_ = false;
  std::uint64_t commits_ended_ = 0;
};

}  // namespace vemra::storage::sqlite
