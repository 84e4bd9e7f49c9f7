#pragma once
#include <string>

namespace vemra::frame {

// The calling thread's stack as glibc names its frames, at most 64 KiB: for the log line of a
// handler that stopped abnormally.
std::string stack_trace();

}  // namespace vemra::frame
