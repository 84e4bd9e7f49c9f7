#pragma once
// Log lines on standard error: local date and time, a blank, the text, a line feed.
#include <ctime>
#include <string>
#include <string_view>

#include "frame/base/text_forms.hpp"

namespace vemra::frame {

// "2025/03/14 09:26:53 " for the given moment in local time.
std::string log_prefix(std::time_t when);

// Writes one whole line under the logger's lock, so concurrent lines never mix.
void log_line(std::string_view text);

[[noreturn]] void fatal_text(std::string_view text);

// Joins the operands by the console-text rule, logs them and ends the process at once with status 1.
template <class... Ops>
[[noreturn]] void fatal(const Ops&... ops) {
  fatal_text(join_as_text({operand(ops)...}));
}

}  // namespace vemra::frame
