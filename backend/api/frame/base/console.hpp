#pragma once
// Progress lines on standard output, with no prefix. Each call is one piece that other pieces do
// not split; nothing is held between calls, so output of concurrent requests may interleave.
//
// A request awaits its lines: `co_await console_line("Item ID:", id);`. It goes on at once while
// standard output keeps up, and waits, alone, while the output is too far behind.
#include <string>

#include "frame/base/output_queue.hpp"
#include "frame/base/text_forms.hpp"

namespace vemra::frame {

[[nodiscard]] inline auto console_write(std::string text) { return queue_for_request(standard_output(), std::move(text)); }

template <class... Ops>
[[nodiscard]] auto console_line(const Ops&... ops) {
  return console_write(join_as_line({operand(ops)...}));
}

template <class... Ops>
[[nodiscard]] auto console_text(const Ops&... ops) {
  return console_write(join_as_text({operand(ops)...}));
}

// For start-up, which serves no request yet: written before this returns, so the lines are out
// before the port opens.
template <class... Ops>
void console_line_now(const Ops&... ops) {
  standard_output().put(join_as_line({operand(ops)...}));
  standard_output().flush();
}

}  // namespace vemra::frame
