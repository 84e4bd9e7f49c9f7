/*
 * Runs a command that takes its standard input from a pipe held by this process. The destructor
 * closes the write end before it waits, so the command must exit at end of file or the wait does
 * not return.
 */
#include "support/watchdog.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vemra::testing {

void Watchdog::start(const std::vector<std::string>& command) {
  int ends[2];
  // O_CLOEXEC keeps the write end out of other programs started later; a copy left open there
  // would hold back the end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::vector<char*> args;
  for (const auto& part : command) args.push_back(const_cast<char*>(part.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  // A session of its own keeps the child clear of signals sent to the test's process group.
  if (pid_ == 0) {
    ::setsid();
    ::dup2(ends[0], 0);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::close_range(3, ~0U, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Saved first, since close may overwrite errno.
  const int fork_error = errno;
  ::close(ends[0]);
  pipe_ = ends[1];
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
}

void Watchdog::tell(const std::string& line) {
  if (::write(pipe_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the watchdog's pipe failed");
}

Watchdog::~Watchdog() {
  if (pipe_ >= 0) ::close(pipe_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace vemra::testing
