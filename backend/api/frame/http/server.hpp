#pragma once
// HTTP/1.0 and HTTP/1.1 over plain TCP. Idle connections wait asynchronously and cost little;
// once a request head has arrived, its handler runs on a worker thread and may block.
#include <memory>
#include <string>

#include "frame/exchange/handler_chain.hpp"
#include "frame/base/result.hpp"

namespace vemra::frame {

struct ServeError {
  std::string message;
};

class HttpServer {
 public:
  // Requests for which the chain says its handler may block run on worker threads.
  explicit HttpServer(HandlerChain chain);
  // A server serves for the life of the process: its threads are never stopped, so it is never destroyed.
  ~HttpServer() = delete;
  // Opens the address (":" and a port, every interface). Gives the port actually bound.
  Result<int, ServeError> listen(const std::string& address);
  // Serves until accepting fails for good; returns only then.
  ServeError serve();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vemra::frame
