#pragma once
// Log lines on standard error: local date and time, a blank, the text, a line feed. Each line is
// one piece of the standard error queue, so concurrent lines never mix.
#include <ctime>
#include <string>
#include <string_view>

#include "frame/base/output_queue.hpp"
#include "frame/base/text_forms.hpp"

namespace vemra::frame {

// "2025/03/14 09:26:53 " for the given moment in local time.
std::string log_prefix(std::time_t when);

// The whole line for `text`, dated now.
std::string log_text(std::string_view text);

// Queues one line at once, never waiting: for the server's own lines, which serve no request.
void log_line(std::string_view text);

// Queues one line for a request, which waits while standard error is too far behind.
[[nodiscard]] inline auto log_line_for_request(std::string_view text) {
  return queue_for_request(standard_error(), log_text(text));
}

// Writes out what is queued, then the line, and ends the process at once with status 1.
[[noreturn]] void fatal_text(std::string_view text);

// Joins the operands by the console-text rule, logs them and ends the process at once with status 1.
template <class... Ops>
[[noreturn]] void fatal(const Ops&... ops) {
  fatal_text(join_as_text({operand(ops)...}));
}

}  // namespace vemra::frame
