#pragma once
#include "frame/exchange/route_table.hpp"

namespace vemra {

// The six API routes, in their order.
void register_routes(frame::RouteTable& routes);

}  // namespace vemra
