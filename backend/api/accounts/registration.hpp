#pragma once
#include "frame/exchange/exchange.hpp"

namespace vemra::accounts {

// POST /api/register
void registerHandler(frame::ReplyWriter& w, frame::Request& r);
// POST /api/login
void loginHandler(frame::ReplyWriter& w, frame::Request& r);

}  // namespace vemra::accounts
