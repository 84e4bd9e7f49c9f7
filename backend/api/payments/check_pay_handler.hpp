#pragma once
#include "frame/exchange/exchange.hpp"

namespace vemra::payments {

// /api/check_pay, any method: "OK" once the payment named by the uuid cookie has gone through.
Task<> checkPayHandler(frame::ReplyWriter& w, frame::Request& r);

}  // namespace vemra::payments
