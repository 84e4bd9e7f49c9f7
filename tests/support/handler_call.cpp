#include "support/handler_call.hpp"

#include <unistd.h>

#include "frame/base/byte_source.hpp"
#include "frame/io/io_executor.hpp"
#include "support/output_capture.hpp"

namespace vemra::testing {

namespace {
// Body pieces this small reach every path of a reader that gathers its input.
constexpr std::size_t body_piece_bytes = 5;
}  // namespace

HandlerOutcome call_handler(const frame::Handler& handler, const HandlerRequest& request, Console console) {
  std::optional<OutputCapture> capture;
  if (console == Console::captured) capture.emplace(STDOUT_FILENO);

  frame::RequestFields fields;
  for (const std::string& value : request.cookie_fields) fields.add("Cookie", value);
  frame::TextSource body(request.body, body_piece_bytes);
  frame::Request r(request.method, request.target, 11, fields, body);
  frame::ReplyWriter w;
  // The handler's home is an I/O context of its own on this thread, as a connection's would be.
  frame::run_to_end(handler(w, r));

  HandlerOutcome outcome;
  if (capture) outcome.console = capture->finish();
  outcome.status = w.status();
  outcome.body = w.body();
  outcome.body_capacity = w.body().capacity();
  if (auto type = w.headers().get("Content-Type")) outcome.content_type = std::string(*type);
  for (const auto& [name, value] : w.headers().items()) {
    if (name != "Set-Cookie") continue;
    ++outcome.set_cookie_count;
    if (!outcome.set_cookie) outcome.set_cookie = value;
  }
  return outcome;
}

}  // namespace vemra::testing
