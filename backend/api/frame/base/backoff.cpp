/*
 * Spaces out retries and sorts accept errors into passing and final ones; an error number not
 * listed as final counts as passing.
 */
#include "frame/base/backoff.hpp"

#include <algorithm>
#include <cerrno>

namespace vemra::frame {

namespace {
constexpr std::chrono::milliseconds first_delay{5};
constexpr std::chrono::milliseconds max_delay{1000};
}  // namespace

bool is_temporary_accept_error(int error_number) {
  switch (error_number) {
    case EBADF: case EINVAL: case ENOTSOCK: case EOPNOTSUPP: case EFAULT:
      return false;
    default:
      return true;
  }
}

std::chrono::milliseconds Backoff::next_delay() {
  // Successive failures give 5, 10, 20 and so on to 640, then 1000, since 1280 is capped.
  delay_ = delay_.count() == 0 ? first_delay : std::min(delay_ * 2, max_delay);
  return delay_;
}

}  // namespace vemra::frame
