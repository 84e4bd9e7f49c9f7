#pragma once
// Exact paths to handlers. Filled before the port opens and only read afterwards.
#include <string>
#include <string_view>
#include <vector>

#include "frame/exchange/exchange.hpp"

namespace vemra::frame {

// Error reply 404 "404 page not found".
void not_found_reply(ReplyWriter& w);

class RouteTable {
 public:
  void add(std::string path, Handler handler);
  // Redirects paths not in clean form, answers unknown paths with 404, and otherwise calls the
  // handler of the path, whatever the method.
  Task<> serve(ReplyWriter& w, Request& r) const;
  // The paths, in the order added.
  std::vector<std::string> paths() const;

 private:
  const Handler* find(std::string_view path) const;
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The path part of a request target (before "?"), and its query (after it).
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);

}  // namespace vemra::frame
