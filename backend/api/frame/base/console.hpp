#pragma once
// Progress lines on standard output, with no prefix. Each call is one write that other writes do
// not split; nothing is held between calls, so output of concurrent requests may interleave.
#include "frame/base/text_forms.hpp"

namespace vemra::frame {

void console_write(std::string_view text);

template <class... Ops>
void console_line(const Ops&... ops) {
  console_write(join_as_line({operand(ops)...}));
}

template <class... Ops>
void console_text(const Ops&... ops) {
  console_write(join_as_text({operand(ops)...}));
}

}  // namespace vemra::frame
