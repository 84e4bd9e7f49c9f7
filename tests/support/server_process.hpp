#pragma once
// Runs a program (build/vemra-api by default) as a child in a directory of its own, with its
// standard output and standard error captured in files.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vemra::testing {

// A TCP port on the loopback host that nothing listens on right now.
int free_port();
// True when something accepts connections on 127.0.0.1:port.
bool port_accepts(int port);
// Raises this process's descriptor limit (RLIMIT_NOFILE) to its ceiling; the limit now in force.
// Children started afterwards inherit it.
rlim_t raise_descriptor_limit();

struct ServerOptions {
  std::string binary;  // empty: the API server named by VEMRA_API_BINARY
  std::vector<std::string> args;  // arguments after the program's name
  // Environment given on top of the test's own; PORT is set to a free port unless given here.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;  // names removed from the environment
  std::string work_dir;                // empty: a fresh temporary directory
  bool wait_until_listening = true;
  std::optional<int> max_open_files;   // RLIMIT_NOFILE for the child
  // The child's standard output, instead of a file (a pipe's write end, say); then
  // standard_output() reads nothing.
  std::optional<int> standard_output_fd;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();  // SIGKILL, then reaped
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string standard_output() const;
  std::string standard_error() const;
  // Exit status once the process has ended within the time; nullopt if it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds within);
  void kill_now();
  // Sends `signal` to the process, if it still runs.
  void send_signal(int signal);
  bool running();
  // Waits until the output files contain `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds within, bool standard_error = false) const;

 private:
  std::optional<TempDir> owned_dir_;
  std::string dir_;
  std::string out_file_;
  std::string err_file_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

// What vemra-api prints on standard output when it starts on `port`: the five ready lines of the
// database, then the start-up line.
std::string start_output(const std::string& port);
inline std::string start_output(int port) { return start_output(std::to_string(port)); }

std::string api_binary();
std::string payments_binary();

}  // namespace vemra::testing
