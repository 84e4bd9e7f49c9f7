#pragma once
// Lowers the process's address-space limit to what it uses now plus `headroom`, so that the next large
// allocation (an Argon2 working area) fails while small ones still succeed. Restored on destruction.
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace vemra::testing {

class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t headroom) {
    ::getrlimit(RLIMIT_AS, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = mapped_bytes() + headroom;
    ::setrlimit(RLIMIT_AS, &lowered);
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  static std::size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string word; status >> word;) {
      if (word == "VmSize:") {
        std::size_t kib = 0;
        status >> kib;
        return kib * 1024;
      }
    }
    return 0;
  }
  rlimit saved_{};
};

}  // namespace vemra::testing
