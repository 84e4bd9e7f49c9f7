#pragma once
// The bytes of a reply on the wire: status line, the handler's fields, Date, framing, body.
#include <string>
#include <string_view>

#include "frame/exchange/exchange.hpp"

namespace vemra::frame {

struct Framing {
  bool head_request = false;  // a HEAD reply carries its fields but no body
  bool keep_alive = true;
  unsigned request_version = 11;
};

// The label of an untyped body: text gets "text/plain; charset=utf-8".
std::string_view sniffed_content_type(std::string_view body);

// Status line and fields, up to and including the blank line.
std::string reply_head(const ReplyWriter& w, const Framing& framing);
// Whether the body follows the head on the wire (not for HEAD, 1xx, 204, 304).
bool reply_carries_body(const ReplyWriter& w, const Framing& framing);
// Head and body in one piece.
std::string reply_bytes(const ReplyWriter& w, const Framing& framing);

}  // namespace vemra::frame
