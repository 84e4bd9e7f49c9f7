#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace vemra::testing {

// A process that cleans up after a fixture even when the test program dies without running
// destructors. It reads its standard input, a pipe whose only writing end this process holds, and
// does its work once that pipe ends: when the fixture lets it go (or its constructor throws), or
// when the test program dies. It runs in a session of its own, so that a signal to the test's
// process group leaves it to finish.
class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Closes the pipe and waits for the watchdog to finish its work.
  ~Watchdog();

  // Runs COMMAND (the program's path first) with the pipe as its standard input and its output
  // discarded. Throws std::runtime_error naming the step that failed.
  void start(const std::vector<std::string>& command);
  // Writes LINE to the watchdog's standard input.
  void tell(const std::string& line);

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

}  // namespace vemra::testing
