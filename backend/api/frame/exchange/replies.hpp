#pragma once
// The few ways a handler ends its request, and the checks every handler shares.
#include <string>
#include <string_view>

#include "frame/base/log.hpp"

#include "frame/exchange/exchange.hpp"

namespace vemra::frame {

// Status and a one-line plain-text message; well-formed whatever the handler set before.
void error_reply(ReplyWriter& w, std::string_view message, int status);
// Status 200, declared as plain text, body unchanged.
void text_reply(ReplyWriter& w, std::string_view body);
// A status and a body with no declared type; the server labels text bodies itself.
void untyped_reply(ReplyWriter& w, int status, std::string_view body);
// "Received request with method: <method>" on standard error: `co_await request_log_line(r);`.
[[nodiscard]] inline auto request_log_line(const Request& r) {
  std::string text = "Received request with method: ";
  text.append(r.method());
  return log_line_for_request(text);
}
// Passes when the method is exactly `required`; otherwise answers 405 and fails.
bool method_check(ReplyWriter& w, const Request& r, std::string_view required);

}  // namespace vemra::frame
