// libFuzzer target for the whole road of a request in memory: bytes in, reply bytes out, through the
// server's parser and framing, the cross-origin layer, the route table's clean-path redirects and
// lookup, and cookie and body reading. The chain is the server's own (cross-origin layer with the
// start-up settings around a route table of the six API paths), but the handlers behind the paths
// are small stand-ins: the real ones touch the database and the payment service, which is slow and
// keeps state between inputs. The stand-ins use the same frame pieces the real handlers use.
//
// Every input is served twice, once as one piece and once cut into pieces of a size the first byte
// picks; how TCP cuts a stream must not change any reply. One difference is the parser's own and
// allowed: it judges a request line as soon as the line is in its buffer, but once it has had to
// wait for more bytes it waits for the whole head. A malformed request whose head never ends thus
// gets the 400 refusal when it came in one piece and nothing when it came cut up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "frame/exchange/cookies.hpp"
#include "frame/exchange/handler_chain.hpp"
#include "accounts/user.hpp"
#include "frame/json/json.hpp"
#include "frame/http/memory_exchange.hpp"
#include "frame/exchange/replies.hpp"
#include "frame/exchange/route_table.hpp"
#include "orders/cart.hpp"

namespace {

using namespace vemra;
using frame::ReplyWriter;
using frame::Request;

// The records the real handlers read: the account from request bodies, the cart from its cookie.
using accounts::User;
using orders::Cart;

// Payment start reads one cookie and lists them all.
Task<> pay_stand_in(ReplyWriter& w, Request& r) {
  if (!frame::find_cookie(r.fields(), "totalPrice")) co_return frame::error_reply(w, "no amount", 400);
  std::string printed;
  for (const frame::Cookie& c : frame::list_cookies(r.fields())) printed.append(c.printed()).append("\n");
  frame::text_reply(w, printed);
}

Task<> check_pay_stand_in(ReplyWriter& w, Request& r) {
  const auto uuid = frame::find_cookie(r.fields(), "uuid");
  if (!uuid) co_return frame::error_reply(w, "no uuid", 400);
  frame::text_reply(w, uuid->value);
}

// Order recording reads the cart cookie as a whole JSON text, apostrophes turned into quotation marks.
Task<> add_to_cart_stand_in(ReplyWriter& w, Request& r) {
  const auto cart_cookie = frame::find_cookie(r.fields(), "cart");
  if (!cart_cookie) co_return frame::error_reply(w, "no cart", 400);
  std::string text = cart_cookie->value;
  for (char& c : text)
    if (c == '\'') c = '"';
  Cart cart;
  if (!json::read_text(text, cart).ok()) co_return frame::error_reply(w, "bad cart", 400);
  frame::untyped_reply(w, 200, "OK");
}

// Registration and login: method check, then the body read as a stream into the record.
Task<> account_stand_in(ReplyWriter& w, Request& r) {
  if (!frame::method_check(w, r, "POST")) co_return;
  User user;
  if (!(co_await json::read_stream(r.body(), user)).ok()) co_return frame::error_reply(w, "bad body", 400);
  auto reply = json::write_line(std::map<std::string, std::string>{{"email", user.Email}, {"message", "ok"}});
  if (!reply.ok()) std::abort();  // texts always write
  frame::untyped_reply(w, 201, *reply);
}

Task<> users_stand_in(ReplyWriter& w, Request& r) {
  if (!frame::method_check(w, r, "GET")) co_return;
  frame::untyped_reply(w, 200, "[]\n");
}

frame::RouteTable stand_in_routes() {
  frame::RouteTable routes;
  routes.add("/api/pay", pay_stand_in);
  routes.add("/api/check_pay", check_pay_stand_in);
  routes.add("/api/add_to_cart", add_to_cart_stand_in);
  routes.add("/api/register", account_stand_in);
  routes.add("/api/login", account_stand_in);
  routes.add("/api/users", users_stand_in);
  return routes;
}

// The start-up chain: the cross-origin layer with the server's settings in front of the route table.
const frame::HandlerChain& server_chain() {
  static const frame::RouteTable routes = stand_in_routes();
  static const frame::HandlerChain chain = frame::build_handler_chain(routes);
  return chain;
}

// The replies without their Date fields, which may differ between two runs a second apart.
std::string without_dates(std::string replies) {
  for (std::size_t at = replies.find("\r\nDate: "); at != std::string::npos; at = replies.find("\r\nDate: ", at)) {
    const std::size_t end = replies.find("\r\n", at + 2);
    replies.erase(at + 2, end - (at + 2) + 2);
  }
  return replies;
}

constexpr std::string_view bad_request_reply =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request";

// What must not depend on how the input was cut: the replies, less Date and a final 400 refusal.
std::string comparable(const std::string& replies) {
  std::string out = without_dates(replies);
  if (out.ends_with(bad_request_reply)) out.resize(out.size() - bad_request_reply.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string whole = frame::serve_bytes(server_chain(), bytes);
  if (!whole.empty() && !whole.starts_with("HTTP/1.1 ")) std::abort();
  const std::string cut = frame::serve_bytes(server_chain(), bytes, piece);
  if (comparable(whole) != comparable(cut)) std::abort();
  return 0;
}
