#pragma once
// The server's one handler, built once at start-up: the cross-origin layer in front of the route
// table, with the start-up settings.
#include "frame/exchange/exchange.hpp"
#include "frame/exchange/route_table.hpp"

namespace vemra::frame {

struct HandlerChain {
  Handler handler;
};

// `routes` is only read, and must outlive the chain.
HandlerChain build_handler_chain(const RouteTable& routes);

}  // namespace vemra::frame
