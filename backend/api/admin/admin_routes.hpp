#pragma once
// The admin port's routes: what an operator's tools and a balancer ask a process about itself.
// Not for browsers: no cross-origin layer, and the port is kept off the public interface.
#include <functional>

#include "frame/exchange/handler_chain.hpp"
#include "frame/exchange/route_table.hpp"

namespace vemra::admin {

// The setting that opens the admin port, "host:port"; unset or empty: no admin port.
inline constexpr std::string_view admin_listen_setting = "VEMRA_ADMIN_LISTEN";

// GET /livez: 200 while the process serves. GET /readyz: 200 when it should be sent requests, 503
// with the reason otherwise. GET /metrics: the counts in the Prometheus text format (counting is
// on whenever the admin port is). Further routes of the admin port join this table.
void register_admin_routes(frame::RouteTable& routes, std::function<bool()> draining);

// The admin port's one handler: `routes`, which must outlive it, and nothing in front.
frame::HandlerChain build_admin_chain(const frame::RouteTable& routes);

}  // namespace vemra::admin
