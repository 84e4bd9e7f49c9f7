#pragma once
// Calls a handler in process with a method and a body, and keeps what its reply would send.
#include <optional>
#include <string>
#include <string_view>

#include "frame/byte_source.hpp"
#include "frame/exchange.hpp"

namespace vemra::testing {

struct Outcome {
  int status = 0;
  std::string body;
  std::optional<std::string> content_type;
};

using HandlerFn = void (*)(frame::ReplyWriter&, frame::Request&);

// The body arrives in small pieces, as a slow client would send it.
inline Outcome call(HandlerFn handler, std::string_view method, std::string_view body, std::string_view target = "/api") {
  constexpr std::size_t piece = 5;
  frame::TextSource source(body, piece);
  frame::Request request(method, target, 11, frame::RequestFields{}, source);
  frame::ReplyWriter w;
  handler(w, request);
  Outcome outcome{w.status(), w.body(), std::nullopt};
  if (auto type = w.headers().get("Content-Type")) outcome.content_type = std::string(*type);
  return outcome;
}

}  // namespace vemra::testing
