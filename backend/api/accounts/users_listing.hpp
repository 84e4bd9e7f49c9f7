#pragma once
#include "frame/exchange/exchange.hpp"

namespace vemra::accounts {

// GET /api/users
Task<> getUsersHandler(frame::ReplyWriter& w, frame::Request& r);

}  // namespace vemra::accounts
