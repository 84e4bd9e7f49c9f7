#pragma once
// How a listener rides out failing accepts: out of descriptors or memory, or a connection aborted
// before it was taken, pass; the listener waits 5 ms, doubling each consecutive failure up to 1 s,
// and a successful accept takes the wait back to none.
#include <chrono>

namespace vemra::frame {

class AcceptBackoff {
 public:
  // False for errors that say the listening socket itself is unusable: those end serving.
  static bool is_temporary(int error_number);

  // The wait before the next accept after one more failure.
  std::chrono::milliseconds next_delay();
  void succeeded() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace vemra::frame
