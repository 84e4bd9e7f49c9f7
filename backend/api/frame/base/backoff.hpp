#pragma once
// How a retried operation waits: 5 ms after the first failure, doubling with each consecutive one up
// to 1 s, and back to none after a success. Listeners ride out failing accepts this way (out of
// descriptors or memory, a connection aborted before it was taken), and the server retries starting
// a worker thread.
#include <chrono>

namespace vemra::frame {

class Backoff {
 public:
  // The wait before the next attempt after one more failure.
  std::chrono::milliseconds next_delay();
  void succeeded() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

// False for accept errors that say the listening socket itself is unusable: those end serving.
bool is_temporary_accept_error(int error_number);

}  // namespace vemra::frame
