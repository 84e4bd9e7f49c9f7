#include "frame/exchange/handler_chain.hpp"

#include "frame/exchange/cross_origin.hpp"

namespace vemra::frame {

HandlerChain build_handler_chain(const RouteTable& routes) {
  HandlerChain chain;
  chain.handler = cross_origin_layer([&routes](ReplyWriter& w, Request& r) { routes.serve(w, r); }, {"*"},
                                     {"GET", "POST"}, {"Content-Type"});
  // Only a route's handler can block: the layer's own answers, redirects and not-found replies cannot.
  chain.may_block = [&routes](std::string_view method, std::string_view target) {
    return !cross_origin_answers(method) && routes.reaches_handler(method, target);
  };
  return chain;
}

}  // namespace vemra::frame
