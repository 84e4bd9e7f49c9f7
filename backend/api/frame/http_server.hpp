#pragma once
// HTTP/1.0 and HTTP/1.1 over plain TCP. Idle connections wait asynchronously and cost little;
// once a request head has arrived, its handler runs on a worker thread and may block.
#include <memory>
#include <string>

#include "frame/exchange.hpp"
#include "frame/result.hpp"

namespace vemra::frame {

struct ServeError {
  std::string message;
};

// Whether the handler may block for a request of this method and target. Requests for which it
// cannot (and that carry no body still to read) are answered on the connection's own thread.
using BlockingCheck = std::function<bool(std::string_view method, std::string_view target)>;

class HttpServer {
 public:
  explicit HttpServer(Handler handler, BlockingCheck may_block = {});
  ~HttpServer();
  // Opens the address (":" and a port, every interface). Gives the port actually bound.
  Result<int, ServeError> listen(const std::string& address);
  // Serves until accepting fails for good; returns only then.
  ServeError serve();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vemra::frame
