#pragma once
// HTTP/1.0 and HTTP/1.1 over plain TCP, on one I/O thread per core. Idle connections wait
// asynchronously and cost little; handlers run as coroutines on their connection's I/O thread and
// hold no thread while they wait.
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
