#pragma once
// The server's one handler, built once at start-up: the cross-origin layer in front of the route
// table, with the start-up settings; and which requests its handlers may block on.
#include <functional>
#include <string_view>

#include "frame/exchange/exchange.hpp"
#include "frame/exchange/route_table.hpp"

namespace vemra::frame {

// Whether answering a request of this method and target may block (a database, the payment
// service, a password hash). Requests for which it cannot are answered on the connection's own thread.
using BlockingCheck = std::function<bool(std::string_view method, std::string_view target)>;

struct HandlerChain {
  Handler handler;
  BlockingCheck may_block;
};

// `routes` is only read, and must outlive the chain.
HandlerChain build_handler_chain(const RouteTable& routes);

}  // namespace vemra::frame
