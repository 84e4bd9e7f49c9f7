/*
 * Answers liveness, readiness and metrics requests on the admin port; each handler stops before
 * its own work unless the method check for GET passes.
 */
#include "admin/admin_routes.hpp"

#include <optional>
#include <string>

#include "admin/metrics_page.hpp"
#include "admin/readiness.hpp"
#include "frame/exchange/replies.hpp"

namespace vemra::admin {

namespace {

Task<> livezHandler(frame::ReplyWriter& w, frame::Request& r) {
  if (!frame::method_check(w, r, "GET")) co_return;
  frame::text_reply(w, "live\n");
}

Task<> metricsHandler(frame::ReplyWriter& w, frame::Request& r) {
  if (!frame::method_check(w, r, "GET")) co_return;
  w.headers().set("Content-Type", metrics_content_type);
  w.write_status(200);
  w.write(metrics_page(VEMRA_VERSION));
}

}  // namespace

void register_admin_routes(frame::RouteTable& routes, std::function<bool()> draining) {
  routes.add("/livez", livezHandler);
  // This lambda is a coroutine: its body reaches `draining` through the closure rather than
  // through a copy in the coroutine frame, so the closure must stay alive while a request is
  // suspended at the co_await below.
  routes.add("/readyz", [draining = std::move(draining)](frame::ReplyWriter& w, frame::Request& r) -> Task<> {
    if (!frame::method_check(w, r, "GET")) co_return;
    const std::optional<std::string> reason = co_await not_ready_reason(draining);
    if (reason) {
      frame::error_reply(w, *reason, 503);
      co_return;
    }
    frame::text_reply(w, "ready\n");
  });
  routes.add("/metrics", metricsHandler);
}

frame::HandlerChain build_admin_chain(const frame::RouteTable& routes) {
  return frame::HandlerChain{[&routes](frame::ReplyWriter& w, frame::Request& r) { return routes.serve(w, r); }};
}

}  // namespace vemra::admin
