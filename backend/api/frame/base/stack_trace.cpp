/*
 * Captures the calling thread's stack as text, one frame per line, limited in both frames and
 * bytes.
 */
#include "frame/base/stack_trace.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace vemra::frame {

namespace {
constexpr std::size_t max_trace_bytes = 64 * 1024;
constexpr int max_trace_frames = 64;
}  // namespace

std::string stack_trace() {
  void* frames[max_trace_frames];
  const int count = ::backtrace(frames, max_trace_frames);
  char** names = ::backtrace_symbols(frames, count);
  std::string trace;
  // A null names array, when its allocation failed, leaves the trace empty.
  for (int i = 0; names && i < count && trace.size() < max_trace_bytes; ++i) trace.append(names[i]).append("\n");
  // The strings share the array's single allocation.
  std::free(names);
  if (trace.size() > max_trace_bytes) trace.resize(max_trace_bytes);
  return trace;
}

}  // namespace vemra::frame
