/*
 * Turns one parsed HTTP request into a finished response. answer() picks a handler by path alone,
 * and the handlers for payments then check the method, read the body or id, and consult the shared
 * PaymentBook. A payment is registered first, which yields the link to its page; the button on
 * that page posts to the confirm path, which marks the payment paid; from then on the status check
 * answers "OK" for as long as the book keeps the payment. Sessions may call in from several
 * threads, and the book does its own locking.
 */
#include "service_routes.hpp"

#include <tuple>

#include "frame/base/ascii.hpp"
#include "frame/base/html_text.hpp"
#include "frame/json/json.hpp"
#include "frame/base/text_forms.hpp"
#include "page_text.hpp"

namespace vemra::payment_service {
namespace {

// Identifiers longer than this are refused, so that a full book stays small (the shop's are 36).
constexpr std::size_t max_id_bytes = 128;

constexpr std::string_view paid_mes = "OK";
constexpr std::string_view unpaid_mes = "NOT PAID";
constexpr std::string_view unknown_mes = "UNKNOWN PAYMENT";

struct PayOrder {
  std::string ID;
  double Sum = 0;
  static constexpr auto json_members() {
    return std::tuple{json::member("id", &PayOrder::ID), json::member("sum", &PayOrder::Sum)};
  }
};
struct PayAnswer {
  std::string Message;
  std::string URL;
  static constexpr auto json_members() {
    return std::tuple{json::member("message", &PayAnswer::Message), json::member("redir_url", &PayAnswer::URL)};
  }
};
struct CheckOrder {
  std::string UUID;
  static constexpr auto json_members() { return std::tuple{json::member("uuid", &CheckOrder::UUID)}; }
};
struct CheckAnswer {
  std::string Mes;
  static constexpr auto json_members() { return std::tuple{json::member("mes", &CheckAnswer::Mes)}; }
};

Response reply(const Request& request, http::status status, std::string_view type, std::string body) {
  Response r{status, request.version()};
  r.set(http::field::server, "vemra-payments");
  r.set(http::field::content_type, type);
  // Follows the client's wish; the session looks at this flag after writing to choose between
  // reading another request and closing.
  r.keep_alive(request.keep_alive());
  r.body() = std::move(body);
  // Must come after the body is set, because it derives Content-Length from the body's size.
  r.prepare_payload();
  return r;
}

template <class Record>
Response json_reply(const Request& request, http::status status, const Record& record) {
  auto text = json::write_text(record);
  // A record that cannot be written is sent as an empty object, so the body is JSON either way.
  return reply(request, status, "application/json", text ? *text : "{}");
}

// The title is escaped here, but content goes into the page as it stands: callers must escape
// whatever they take from a request before passing it.
Response html_reply(const Request& request, http::status status, std::string_view title, const std::string& content) {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>";
  page += frame::html_escaped(title);
  page +=
      "</title>\n<style>body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em}"
      ".amount{font-size:2em}button{font-size:1.2em;padding:.4em 2em}.note{color:#666;font-size:.9em}</style>"
      "</head>\n<body>\n<h1>";
  page += frame::html_escaped(title);
  page += "</h1>\n";
  page += content;
  page +=
      "<p class=\"note\">This is the Vemra stand-in payment service for development. It keeps payments in memory "
      "only: they are lost when it stops. No money is moved.</p>\n</body>\n</html>\n";
  return reply(request, status, "text/html; charset=utf-8", std::move(page));
}

Response method_not_allowed(const Request& request, std::string_view allowed) {
  Response r = reply(request, http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n");
  r.set(http::field::allow, allowed);
  return r;
}

}  // namespace

// The inverse of the parsing in answer(): encoding turns a "/" in the id into an escape, so the id
// stays one path segment.
std::string page_path(const std::string& id) { return "/pay/" + percent_encoded(id); }

Response ServiceRoutes::answer(const Request& request) {
  std::string_view target = request.target();
  // Without a "?" find gives npos and substr keeps the whole target; "/pay?x=1" is routed as
  // "/pay".
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/pay") return register_payment(request);
  if (path == "/check_pay") return check_payment(request);
  if (path == "/") return index_page(request);

  constexpr std::string_view page_prefix = "/pay/";
  constexpr std::string_view confirm_suffix = "/confirm";
  if (path.starts_with(page_prefix)) {
    std::string_view rest = path.substr(page_prefix.size());
    // For "/pay/7/confirm" the rest is "7/confirm", which is cut to the id "7". "/pay/confirm"
    // leaves "confirm", without the leading slash of the suffix, so it is the page of a payment
    // whose id is "confirm".
    bool confirm = rest.ends_with(confirm_suffix);
    if (confirm) rest.remove_suffix(confirm_suffix.size());
    // One path segment; a "/" inside the id itself arrives encoded.
    auto id = rest.find('/') == std::string_view::npos ? frame::percent_decode(rest) : std::nullopt;
    // "/pay/" and "/pay//confirm" both give an empty id and fall through to the 404 page, as does
    // a rest that holds a bare "/".
    if (id && !id->empty()) return confirm ? confirm_payment(request, *id) : payment_page(request, *id);
  }
  return html_reply(request, http::status::not_found, "Not found", "<p>There is no such page here.</p>\n");
}

// POST /pay {"id","sum"} -> {"message","redir_url"}
Response ServiceRoutes::register_payment(const Request& request) {
  if (request.method() != http::verb::post) return method_not_allowed(request, "POST");
  PayOrder order;
  // The read comes first, since the checks on the id need the filled record. Length counts bytes,
  // so 128 passes and 129 is refused.
  if (!json::read_text(request.body(), order) || order.ID.empty() || order.ID.size() > max_id_bytes)
    return json_reply(request, http::status::bad_request, PayAnswer{"expected {\"id\": text, \"sum\": number}", ""});
  // Posting a known id again succeeds with the same link, but the new sum is ignored.
  book_.add(order.ID, order.Sum);
  // The path begins with "/", so page_base_ must not end with one.
  return json_reply(request, http::status::ok, PayAnswer{"payment registered", page_base_ + page_path(order.ID)});
}

// POST /check_pay {"uuid"} -> {"mes"}: "OK" once paid.
Response ServiceRoutes::check_payment(const Request& request) {
  if (request.method() != http::verb::post) return method_not_allowed(request, "POST");
  CheckOrder order;
  if (!json::read_text(request.body(), order))
    return json_reply(request, http::status::bad_request, CheckAnswer{"expected {\"uuid\": text}"});
  auto payment = book_.find(order.UUID);
  // An unknown id is a normal answer with status 200; callers have to read mes, not the status, to
  // tell the cases apart.
  if (!payment) return json_reply(request, http::status::ok, CheckAnswer{std::string(unknown_mes)});
  return json_reply(request, http::status::ok, CheckAnswer{std::string(payment->paid ? paid_mes : unpaid_mes)});
}

// GET /pay/<id>: the amount and a Pay button, or the word that it is paid.
Response ServiceRoutes::payment_page(const Request& request, const std::string& id) {
  if (request.method() != http::verb::get) return method_not_allowed(request, "GET");
  auto payment = book_.find(id);
  if (!payment)
    return html_reply(request, http::status::not_found, "Unknown payment",
                      "<p>No payment <code>" + frame::html_escaped(id) + "</code> is registered here.</p>\n");
  // payment is a copy taken once, so the amount, the state and the title below agree even if
  // another thread confirms the payment meanwhile.
  std::string content = "<p>Payment <code>" + frame::html_escaped(id) + "</code></p>\n<p class=\"amount\">Amount: " +
                        frame::html_escaped(frame::float_text(payment->amount)) + "</p>\n";
  if (payment->paid) {
    content += "<p id=\"state\"><strong>Paid.</strong> You may close this page.</p>\n";
  } else {
    // Two encodings for two readers: percent-encoding for the URL, then HTML escaping for the
    // attribute that holds it.
    content += "<form method=\"post\" action=\"" + frame::html_escaped(page_path(id)) +
               "/confirm\"><button type=\"submit\">Pay</button></form>\n";
  }
  return html_reply(request, http::status::ok, payment->paid ? "Paid" : "Pay", content);
}

// POST /pay/<id>/confirm: the Pay button. Marks the payment paid and shows its page again.
Response ServiceRoutes::confirm_payment(const Request& request, const std::string& id) {
  if (request.method() != http::verb::post) return method_not_allowed(request, "POST");
  // Lookup and change happen under one lock, so the payment cannot be dropped between them.
  // Confirming a paid payment succeeds again and changes nothing.
  if (!book_.mark_paid(id))
    return html_reply(request, http::status::not_found, "Unknown payment",
                      "<p>No payment <code>" + frame::html_escaped(id) + "</code> is registered here.</p>\n");
  // See Other makes the browser fetch the page with GET, so reloading it does not post the
  // confirmation again.
  Response r = reply(request, http::status::see_other, "text/plain; charset=utf-8", "paid\n");
  r.set(http::field::location, page_path(id));
  return r;
}

// Has no method check, so "/" gives this page whatever the method.
Response ServiceRoutes::index_page(const Request& request) {
  return html_reply(request, http::status::ok, "Vemra payments",
                    "<p>POST <code>/pay</code> registers a payment, POST <code>/check_pay</code> tells whether it "
                    "is paid; each payment has its page under <code>/pay/</code>.</p>\n");
}

}  // namespace vemra::payment_service
