#pragma once
// What the payment service receives and answers, one JSON object each.
#include <string>
#include <tuple>

#include "frame/json/json.hpp"

namespace vemra::payments {

// To "/pay": registers a payment of `Sum` under the identifier `ID`.
struct PaymentRequest {
  std::string ID;
  double Sum = 0;
  static constexpr auto json_members() {
    return std::tuple{json::member("id", &PaymentRequest::ID), json::member("sum", &PaymentRequest::Sum)};
  }
};

// From "/pay": `URL` is the payment page address; `Message` is read and not used.
struct PaymentResponse {
  std::string Message;
  std::string URL;
  static constexpr auto json_members() {
    return std::tuple{json::member("message", &PaymentResponse::Message),
                      json::member("redir_url", &PaymentResponse::URL)};
  }
};

// To "/check_pay": asks for the state of the payment `UUID`.
struct CheckRequest {
  std::string UUID;
  static constexpr auto json_members() { return std::tuple{json::member("uuid", &CheckRequest::UUID)}; }
};

// From "/check_pay": exactly "OK" means paid; any other text means not paid.
struct CheckResponse {
  std::string Mes;
  static constexpr auto json_members() { return std::tuple{json::member("mes", &CheckResponse::Mes)}; }
};

}  // namespace vemra::payments
