#include "frame/http/session.hpp"

namespace vemra::frame {

HeadVerdict judge_head(boost::system::error_code ec, const RequestParser& parser) {
  switch (parser.fault()) {
    case RequestFault::head_too_large: return HeadVerdict::too_large;
    case RequestFault::malformed: return HeadVerdict::malformed;
    case RequestFault::coding_not_implemented: return HeadVerdict::not_implemented;
    case RequestFault::none: break;
  }
  // The client closed or the connection broke before the head was whole.
  if (ec) return HeadVerdict::closed;
  if (parser.method() == "OPTIONS" && parser.target() == "*" && parser.is_done()) return HeadVerdict::answered_by_server;
  return HeadVerdict::serve;
}

}  // namespace vemra::frame
