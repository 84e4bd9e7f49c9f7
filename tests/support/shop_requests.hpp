#pragma once
// The shop's requests as raw HTTP, and the exact replies the server gives to them, for tests that
// drive the real binary with many of them at once.
#include <cstdint>
#include <string>
#include <vector>

namespace vemra::testing {

struct OrderLine {
  std::int64_t id;
  std::string title;  // ASCII without apostrophes: it travels inside a cookie
  double price;
  std::int64_t quantity;
};

std::string register_request(const std::string& email, const std::string& password);
// A request cut a few bytes into its body: what a slow client has sent so far, and the rest.
struct SplitRequest {
  std::string begun;
  std::string rest;
};
SplitRequest register_request_in_two(const std::string& email, const std::string& password);
std::string login_request(const std::string& email, const std::string& password);
// add_to_cart with the cookies cart, uuid and total_price.
std::string order_request(const std::string& uuid, const std::vector<OrderLine>& lines,
                          const std::string& total_price = "10");

// Reply bodies.
std::string error_body(const std::string& message);  // an error reply's body: the message and a line feed
std::string registered_body(const std::string& email);
std::string logged_in_body(const std::string& email);

// A random version 4 UUID in its 36-character text form.
std::string random_uuid();

}  // namespace vemra::testing
