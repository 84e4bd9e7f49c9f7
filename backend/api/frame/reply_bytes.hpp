#pragma once
// The bytes of a reply on the wire: status line, the handler's fields, Date, framing, body.
#include <string>
#include <string_view>

#include "frame/exchange.hpp"

namespace vemra::frame {

struct Framing {
  bool head_request = false;  // a HEAD reply carries its fields but no body
  bool keep_alive = true;
  unsigned request_version = 11;
};

// The label of an untyped body: text gets "text/plain; charset=utf-8".
std::string_view sniffed_content_type(std::string_view body);

std::string reply_bytes(const ReplyWriter& w, const Framing& framing);

}  // namespace vemra::frame
