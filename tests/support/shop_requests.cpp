/*
 * Builds the shop's requests as raw text, along with the reply bodies that tests compare byte for
 * byte. Registration and login share one JSON body, while an order travels in cookies;
 * http_request puts the whole together. Values are inserted without escaping, so callers must pass
 * text free of quotation marks, apostrophes and semicolons.
 */
#include "support/shop_requests.hpp"

#include <charconv>
#include <cstdio>
#include <random>

#include "support/raw_http.hpp"

namespace vemra::testing {

namespace {

const std::string json_type = "Content-Type: application/json\r\n";

std::string account_body(const std::string& email, const std::string& password) {
  return "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"}";
}

std::string shortest(double value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

}  // namespace

std::string register_request(const std::string& email, const std::string& password) {
  return http_request("POST", "/api/register", json_type, account_body(email, password));
}

std::string login_request(const std::string& email, const std::string& password) {
  return http_request("POST", "/api/login", json_type, account_body(email, password));
}

std::string order_request(const std::string& uuid, const std::vector<OrderLine>& lines,
                          const std::string& total_price) {
  // The front end's form: JSON with apostrophes in place of quotation marks.
  std::string cart = "{'cart_items':[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const OrderLine& line = lines[i];
    if (i) cart += ',';
    cart += "{'id':" + std::to_string(line.id) + ",'title':'" + line.title + "','price':" + shortest(line.price) +
            ",'quantity':" + std::to_string(line.quantity) + "}";
  }
  cart += "]}";
  return http_request("POST", "/api/add_to_cart",
                      "Cookie: cart=" + cart + "; uuid=" + uuid + "; total_price=" + total_price + "\r\n");
}

SplitRequest register_request_in_two(const std::string& email, const std::string& password) {
  // The finished request is cut, so the two parts joined equal an ordinary one. The 4 steps over
  // the blank line's own bytes, and the first part ends with {"e.
  const std::string whole = register_request(email, password);
  // Three bytes of the body: the server has begun to read it when the rest is held back.
  const std::size_t cut = whole.find("\r\n\r\n") + 4 + 3;
  return {whole.substr(0, cut), whole.substr(cut)};
}

std::string error_body(const std::string& message) { return message + "\n"; }

std::string registered_body(const std::string& email) {
  return "{\"email\":\"" + email + "\",\"message\":\"Пользователь успешно зарегистрирован\"}\n";
}

std::string logged_in_body(const std::string& email) {
  return "{\"email\":\"" + email + "\",\"message\":\"Вход успешен\"}\n";
}

std::string random_uuid() {
  // One generator for each thread, so load clients can draw keys at once without a lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::uint64_t high = generator();
  const std::uint64_t low = generator();
  char text[37];
  // The fixed 4 is the version. The fourth group keeps 14 random bits and sets the top two to 10,
  // so it runs from 8000 to bfff. With the four hyphens this makes 36 characters, and text has one
  // more for the terminating zero.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xfff),
                static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3fff)),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

}  // namespace vemra::testing
