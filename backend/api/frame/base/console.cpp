/*
 * Passes text straight to the standard output descriptor by way of write_all.
 */
#include "frame/base/console.hpp"

#include <unistd.h>

#include "frame/base/output.hpp"

namespace vemra::frame {

void console_write(std::string_view text) { write_all(STDOUT_FILENO, text); }

}  // namespace vemra::frame
