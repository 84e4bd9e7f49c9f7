/*
 * Connects the payment, cart and account paths to their handlers in the table the caller passes
 * in; the table is only filled here, and a new handler needs its own add.
 */
#include "routes_setup.hpp"

#include "accounts/registration.hpp"
#include "accounts/users_listing.hpp"
#include "orders/add_to_cart.hpp"
#include "payments/check_pay_handler.hpp"
#include "payments/pay_handler.hpp"

namespace vemra {

void register_routes(frame::RouteTable& routes) {
  routes.add("/api/pay", payments::payHandler);
  routes.add("/api/check_pay", payments::checkPayHandler);
  routes.add("/api/add_to_cart", orders::add_to_cart);
  routes.add("/api/register", accounts::registerHandler);
  routes.add("/api/login", accounts::loginHandler);
  routes.add("/api/users", accounts::getUsersHandler);
}

}  // namespace vemra
