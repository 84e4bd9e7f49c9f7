#pragma once
#include "frame/exchange/exchange.hpp"

namespace vemra::accounts {

// POST /api/register
Task<> registerHandler(frame::ReplyWriter& w, frame::Request& r);
// POST /api/login
Task<> loginHandler(frame::ReplyWriter& w, frame::Request& r);

}  // namespace vemra::accounts
