#pragma once
// The cross-origin layer in front of the route table: answers preflights itself and marks the
// replies of cross-origin requests as readable from the allowed origins.
#include <string>
#include <string_view>
#include <vector>

#include "frame/exchange/exchange.hpp"

namespace vemra::frame {

// Content-type and CONTENT-TYPE become Content-Type; a name with a character that header names
// may not hold stays as it is.
std::string canonical_header_name(std::string_view name);

struct CrossOriginSettings {
  std::vector<std::string> origins;
  std::vector<std::string> methods;
  std::vector<std::string> headers;
  bool any_origin = false;
};

// Builds the settings from the lists given at start-up.
CrossOriginSettings make_cross_origin_settings(const std::vector<std::string>& origins,
                                               const std::vector<std::string>& methods,
                                               const std::vector<std::string>& headers);

// Whether the layer answers a request of this method itself, never passing it on: every OPTIONS
// request is a preflight or gets an empty 200. Such answers need no handler and never block.
bool cross_origin_answers(std::string_view method);

// A handler that runs the layer and passes every request but OPTIONS on to `next`.
Handler cross_origin_layer(Handler next, const std::vector<std::string>& origins,
                           const std::vector<std::string>& methods, const std::vector<std::string>& headers);

}  // namespace vemra::frame
