#pragma once
// Calls a payments handler in process with the given Cookie field, and keeps its reply and what
// it printed on standard output.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "frame/byte_source.hpp"
#include "frame/exchange.hpp"
#include "support/output_capture.hpp"

namespace vemra::testing {

struct HandlerOutcome {
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> set_cookie;
  int set_cookie_count = 0;
  std::string console;  // everything written to standard output during the call
};

using PaymentsHandler = void (*)(frame::ReplyWriter&, frame::Request&);

inline HandlerOutcome call_handler(PaymentsHandler handler, std::optional<std::string> cookie_field,
                                   std::string_view method = "GET") {
  OutputCapture console(STDOUT_FILENO);
  frame::RequestFields fields;
  if (cookie_field) fields.add("Cookie", *cookie_field);
  frame::TextSource body("");
  frame::Request request(method, "/api", 11, fields, body);
  frame::ReplyWriter w;
  handler(w, request);

  HandlerOutcome outcome;
  outcome.console = console.finish();
  outcome.status = w.status();
  outcome.body = w.body();
  if (auto type = w.headers().get("Content-Type")) outcome.content_type = std::string(*type);
  for (const auto& [name, value] : w.headers().items()) {
    if (name != "Set-Cookie") continue;
    ++outcome.set_cookie_count;
    if (!outcome.set_cookie) outcome.set_cookie = value;
  }
  return outcome;
}

}  // namespace vemra::testing
