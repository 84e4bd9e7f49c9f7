#include "frame/base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace vemra::frame {

std::string log_prefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string log_text(std::string_view text) {
  std::string line = log_prefix(std::time(nullptr));
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void log_line(std::string_view text) { standard_error().put(log_text(text)); }

void fatal_text(std::string_view text) {
  // The start-up lines before it, then the fatal line itself, and nothing after.
  standard_output().flush();
  standard_error().put(log_text(text));
  standard_error().flush();
  // Nothing else may run: no destructors, no atexit handlers.
  ::_exit(1);
}

}  // namespace vemra::frame
