#pragma once
// What the stand-in payment service answers: POST /pay and POST /check_pay for the shop's back end,
// and the payment page a browser opens (GET /pay/<id>, its Pay button POSTs /pay/<id>/confirm).
#include <boost/beast/http.hpp>
#include <string>

#include "payment_book.hpp"

namespace vemra::payment_service {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class ServiceRoutes {
 public:
  // `page_base` is where browsers reach this service, e.g. "http://127.0.0.1:5000".
  ServiceRoutes(PaymentBook& book, std::string page_base) : book_(book), page_base_(std::move(page_base)) {}

  Response answer(const Request& request);

 private:
  Response register_payment(const Request& request);
  Response check_payment(const Request& request);
  Response payment_page(const Request& request, const std::string& id);
  Response confirm_payment(const Request& request, const std::string& id);
  Response index_page(const Request& request);

  PaymentBook& book_;
  std::string page_base_;
};

// The path of a payment's page: "/pay/" and the id, percent-encoded.
std::string page_path(const std::string& id);

}  // namespace vemra::payment_service
