#include "frame/http/session.hpp"

namespace vemra::frame {

namespace {
// Stack trace of an abnormally stopped handler, at most this long.
constexpr std::size_t max_trace_bytes = 64 * 1024;
constexpr int max_trace_frames = 64;
}  // namespace

HeadVerdict judge_head(boost::system::error_code ec, const RequestParser& parser) {
  switch (parser.fault()) {
    case RequestFault::head_too_large: return HeadVerdict::too_large;
    case RequestFault::malformed: return HeadVerdict::malformed;
    case RequestFault::coding_not_implemented: return HeadVerdict::not_implemented;
    case RequestFault::none: break;
  }
  // The client closed or the connection broke before the head was whole.
  if (ec) return HeadVerdict::closed;
  if (parser.method() == "OPTIONS" && parser.target() == "*" && parser.is_done()) return HeadVerdict::answered_by_server;
  return HeadVerdict::serve;
}

std::string stack_trace() {
  void* frames[max_trace_frames];
  const int count = ::backtrace(frames, max_trace_frames);
  char** names = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; names && i < count && trace.size() < max_trace_bytes; ++i) trace.append(names[i]).append("\n");
  std::free(names);
  if (trace.size() > max_trace_bytes) trace.resize(max_trace_bytes);
  return trace;
}

}  // namespace vemra::frame
