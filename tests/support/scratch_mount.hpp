#pragma once
// A small tmpfs of its own for tests that need a file system to run out of space or go read-only.
// Mounting needs root; a test that cannot have one skips with the reason given.
#include <cstddef>
#include <memory>
#include <string>

#include "frame/base/result.hpp"

namespace vemra::testing {

class ScratchMount {
 public:
  // A fresh directory with a tmpfs of `bytes` mounted on it, or why there is none.
  static Result<std::unique_ptr<ScratchMount>, std::string> make(std::size_t bytes);
  // Unmounts (lazily, so that a process still inside cannot keep it) and removes the directory.
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Bytes still free for an ordinary file.
  std::size_t free_bytes() const;

 private:
  explicit ScratchMount(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes zeros to `path` until the file system is full, leaving about `leave` bytes free; the bytes written.
std::size_t fill_file_system(const std::string& path, std::size_t leave);

}  // namespace vemra::testing
