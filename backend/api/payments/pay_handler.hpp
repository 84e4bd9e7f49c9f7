#pragma once
#include "frame/exchange/exchange.hpp"

namespace vemra::payments {

// /api/pay, any method: starts a payment for the amount in the totalPrice cookie.
Task<> payHandler(frame::ReplyWriter& w, frame::Request& r);

}  // namespace vemra::payments
