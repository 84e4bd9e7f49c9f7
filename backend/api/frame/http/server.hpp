#pragma once
// HTTP/1.0 and HTTP/1.1 over plain TCP, on one I/O thread per core. Idle connections wait
// asynchronously and cost little; handlers run as coroutines on their connection's I/O thread and
// hold no thread while they wait.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "frame/exchange/handler_chain.hpp"
#include "frame/base/result.hpp"

namespace vemra::frame {

struct ServeError {
  std::string message;
};

// How long a stop on a signal waits, and for what.
struct DrainTimes {
  // From the signal on, while the process answers its readiness check with 503, its kept-alive
  // idle connections stay open and are served: a balancer that reuses them stops sending on them
  // once its check has noticed, instead of having one closed under a request it just sent.
  std::chrono::milliseconds readiness_delay;
  // The whole drain at most: past it, what is still open is cut off.
  std::chrono::milliseconds limit;
};

// How a stop on a signal ended.
enum class StopOutcome {
  drained,             // every connection ended on its own: every request read was served
  drain_limit_passed,  // connections still open when the limit passed
  second_signal,       // another signal came while draining
};

struct StopReport {
  int signal = 0;             // the signal that began the stop
  StopOutcome outcome = StopOutcome::drained;
  std::size_t left_open = 0;  // connections still open at the end
};

class HttpServer {
 public:
  explicit HttpServer(HandlerChain chain);
  // A server serves for the life of the process: a stop ends it with the process, and its threads
  // are never joined, so it is never destroyed.
  ~HttpServer() = delete;
  // Opens the address (":" and a port, every interface). Gives the port actually bound.
  Result<int, ServeError> listen(const std::string& address);
  // Opens a second address ("host:port", "[v6 host]:port") for the admin port, served by `chain`.
  // Its connections are not drained by a stop: they answer until the process ends.
  Result<int, ServeError> listen_admin(const std::string& address, HandlerChain chain);
  // Call before the threads start and before listen(). From then on SIGTERM and SIGINT stop the server: the listener on the address closes at
  // once, the connections are drained within `times`, and serve() returns how that ended. A
  // server that is never asked to stop on signals leaves them as they were.
  void stop_on_signals(DrainTimes times);
  // Serves until accepting fails for good, or until a stop on a signal has ended. The I/O threads
  // keep running after a stop, for the database to close its connections on them.
  Result<StopReport, ServeError> serve();
  // Whether a stop has begun: for the readiness check. Any thread.
  bool draining() const;
  // After a stop that drained everything: lets the I/O threads run out of work and waits for
  // that up to `within`. False when some are still busy then.
  bool wind_down(std::chrono::milliseconds within);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vemra::frame
