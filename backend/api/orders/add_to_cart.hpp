#pragma once
#include "frame/exchange/exchange.hpp"

namespace vemra::orders {

// /api/add_to_cart, any method: records the order held in the cart cookies.
Task<> add_to_cart(frame::ReplyWriter& w, frame::Request& r);

}  // namespace vemra::orders
