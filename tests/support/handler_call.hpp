#pragma once
// Calls a handler in process, as the route table would, and keeps what its reply would send.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/exchange/exchange.hpp"

namespace vemra::testing {

struct HandlerRequest {
  std::string method = "GET";
  std::vector<std::string> cookie_fields;  // one Cookie header field each, in order
  std::string body;                        // arrives in pieces of a few bytes, as a slow client sends it
  std::string target = "/api";
};

struct HandlerOutcome {
  int status = 0;
  std::string body;
  std::size_t body_capacity = 0;  // of the reply's own body storage, which the server sends from
  std::optional<std::string> content_type;
  std::optional<std::string> set_cookie;  // the first Set-Cookie field
  int set_cookie_count = 0;
  std::string console;  // what the handler printed, when captured
};

// One Cookie field, or none.
inline std::vector<std::string> cookie_field(const std::optional<std::string>& value) {
  return value ? std::vector<std::string>{*value} : std::vector<std::string>{};
}

// Whether the call keeps what the handler prints on standard output. Uncaptured output goes
// wherever standard output points, so concurrent calls may be made.
enum class Console { passed_through, captured };

HandlerOutcome call_handler(const frame::Handler& handler, const HandlerRequest& request,
                            Console console = Console::passed_through);

// A handler that does all its work at once, written as a plain function.
inline frame::Handler immediate(std::function<void(frame::ReplyWriter&, frame::Request&)> work) {
  return [work = std::move(work)](frame::ReplyWriter& w, frame::Request& r) -> Task<> {
    work(w, r);
    co_return;
  };
}

}  // namespace vemra::testing
