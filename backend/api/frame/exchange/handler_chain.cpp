/*
 * Puts the cross-origin layer, given origin *, GET, POST and Content-Type, before the route table,
 * which its handler captures by reference.
 */
#include "frame/exchange/handler_chain.hpp"

#include "frame/exchange/cross_origin.hpp"

namespace vemra::frame {

HandlerChain build_handler_chain(const RouteTable& routes) {
  HandlerChain chain;
  chain.handler = cross_origin_layer([&routes](ReplyWriter& w, Request& r) { return routes.serve(w, r); }, {"*"},
                                     {"GET", "POST"}, {"Content-Type"});
  return chain;
}

}  // namespace vemra::frame
