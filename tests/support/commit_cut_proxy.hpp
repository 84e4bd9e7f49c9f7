#pragma once
// A TCP proxy between a PostgreSQL client and its server, on 127.0.0.1 at a port of its own, that
// can cut the connection at a COMMIT as a network or a dying primary would: before the COMMIT
// reaches the server, or after the server has carried it out but before its reply reaches the
// client. It reads the client's side of the protocol to find the COMMIT (sent as a query, or as
// the execution of a statement prepared from the text COMMIT); everything else passes unchanged.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vemra::testing {

class CommitCutProxy {
 public:
  enum class Cut {
    before_commit,  // the COMMIT is never sent on: the transaction ends with its connection
    after_commit,   // the COMMIT is sent on; its reply is swallowed once it comes (or after a second)
  };

  // Listens at once; connects each client to the server at 127.0.0.1:`server_port`.
  explicit CommitCutProxy(int server_port);
  // Closes every connection and stops.
  ~CommitCutProxy();
  CommitCutProxy(const CommitCutProxy&) = delete;
  CommitCutProxy& operator=(const CommitCutProxy&) = delete;

  int port() const { return port_; }
  // The next COMMIT sent through the proxy, on any connection, is cut so; later ones pass.
  void cut_next_commit(Cut cut);
  // COMMITs cut so far.
  int cuts() const { return cuts_; }

 private:
  struct Link;
  void accept_loop();
  void serve(int client);
  // The cut armed for the next COMMIT, taken by the one that sees it first.
  std::optional<Cut> take_cut();

  int server_port_;
  int port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};  // a pipe whose closed write end tells every thread to stop
  std::mutex lock_;
  std::optional<Cut> armed_;
  std::atomic<int> cuts_{0};
  std::vector<std::thread> links_;
  std::thread acceptor_;
};

}  // namespace vemra::testing
