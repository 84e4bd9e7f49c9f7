/*
 * Starts a server program as a child process, records its output in files and follows it to its
 * end. The constructor settles the directory, the capture files and the port, forks, and by
 * default polls the port until the child accepts connections. After that the exit status is the
 * shared state: whichever method reaps the child stores it, and the others test it before they use
 * the pid again. The output methods read the capture files from the start on each call, so they
 * work both while the child runs and after it has ended.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace vemra::testing {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string environment_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

// Test executables live in build/tests; the programs under test in build.
std::string beside_build(const std::string& program) {
  // Starts from the running executable, not the current directory, and goes up twice:
  // /w/build/tests/t leads to /w/build/program.
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / program).string();
}

std::string api_binary() { return environment_or("VEMRA_API_BINARY", beside_build("vemra-api")); }
std::string payments_binary() { return environment_or("VEMRA_PAYMENTS_BINARY", beside_build("vemra-payments")); }

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose an unused port, and getsockname reads back which one. Closing
  // the socket frees the port for the child to bind.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The probe is a real connection, closed without sending a byte, so a server being polled may see
// such empty connections.
bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

ServerProcess::ServerProcess(ServerOptions options) {
  if (options.work_dir.empty()) {
    owned_dir_.emplace();
    dir_ = owned_dir_->path();
  } else {
    dir_ = options.work_dir;
  }
  static int counter = 0;
  // The pid separates test processes running at once, the counter separates servers within one
  // process: the second server of process 400 gets 400-2.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_file_ = "/tmp/vemra-out-" + tag + ".txt";
  err_file_ = "/tmp/vemra-err-" + tag + ".txt";
  const bool port_unset = std::find(options.unset_env.begin(), options.unset_env.end(), "PORT") != options.unset_env.end();
  // A PORT given by the test is kept. With PORT in unset_env no free port is picked, and port_
  // becomes 8081, which the wait below then polls.
  if (!options.env.count("PORT") && !port_unset) options.env["PORT"] = std::to_string(free_port());
  port_ = port_unset ? 8081 : std::atoi(options.env["PORT"].c_str());
  // Made absolute before the fork: the child changes directory before execv, and a relative path
  // would then be looked up under dir_.
  const std::string binary =
      std::filesystem::absolute(options.binary.empty() ? api_binary() : options.binary).string();

  // The pointers borrow from binary and options.args, which must stay unchanged until execv. The
  // list has to end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::chdir(dir_.c_str());
    // Created even when standard_output_fd takes its place, so standard_output() then finds an
    // empty file.
    const int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(options.standard_output_fd ? *options.standard_output_fd : out, 1);
    ::dup2(err, 2);
    // The child reads end of file at once instead of sharing the test's own input.
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, 0);
    // From here on only the child's copy of the environment changes; the test process keeps its
    // own. The final 1 makes setenv replace inherited values.
    for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (options.max_open_files) {
      // Soft and hard limits are lowered together, so an unprivileged program cannot raise its
      // limit again.
      rlimit limit{static_cast<rlim_t>(*options.max_open_files), static_cast<rlim_t>(*options.max_open_files)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (options.wait_until_listening) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!port_accepts(port_)) {
      // A child that dies early, with 127 when execv fails for example, ends the wait at once with
      // its error text instead of using up the 15 seconds.
      if (!running()) throw std::runtime_error("server exited early: " + standard_error());
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server did not start listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

ServerProcess::~ServerProcess() {
  // The child must be gone before its files are removed. An owned temporary directory goes last,
  // when the members are destroyed.
  kill_now();
  ::unlink(out_file_.c_str());
  ::unlink(err_file_.c_str());
}

void ServerProcess::kill_now() {
  // Once status_ is set the child has been reaped and the kernel may reuse its pid, so a signal
  // could reach another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
}

void ServerProcess::send_signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool ServerProcess::running() {
  if (status_) return false;
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs and the pid once it has ended. That also
  // reaps it, so the status must be kept now; it cannot be asked for again.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // running() has stored the status by now. As in a shell, exit code 3 gives 3 and death by
  // SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

std::string ServerProcess::standard_output() const { return read_file(out_file_); }
std::string ServerProcess::standard_error() const { return read_file(err_file_); }

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds within,
                                    bool standard_error) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Searching the whole file each time also finds text that was written in two pieces or before
    // this call.
    const std::string seen = read_file(standard_error ? err_file_ : out_file_);
    if (seen.find(text) != std::string::npos) return true;
    // Tested after the search, so the files are looked at once even when the time allowed is zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A process may raise its soft limit up to the hard one without privilege. The limit is read
  // again afterwards, so a refused change returns the old value.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

std::string start_output(const std::string& port) {
  std::string out;
  for (int i = 0; i < 5; ++i) out += "База данных готова к работе.\n";
  return out + "Vemra-сервер запущен на порту " + port + "\n";
}

}  // namespace vemra::testing
