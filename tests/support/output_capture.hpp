#pragma once
// Captures what the code under test writes to a file descriptor (1 for console lines, 2 for log lines).
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "frame/base/output_queue.hpp"

namespace vemra::testing {

class OutputCapture {
 public:
  explicit OutputCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
    if (!file_) throw std::runtime_error("no temporary file");
    // Output queued before the capture began is not the code under test's.
    frame::flush_output();
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~OutputCapture() {
    restore();
    std::fclose(file_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Puts the descriptor back and gives everything written meanwhile.
  std::string finish() {
    restore();
    std::string text;
    char piece[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), piece, sizeof piece, at);
      if (n <= 0) break;
      text.append(piece, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    frame::flush_output();
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace vemra::testing
