/*
 * Sends raw requests on a new connection each, turning a failed connect or a missing reply into an
 * empty RawReply.
 */
#include "support/exchanges.hpp"

#include <future>

namespace vemra::testing {

RawReply ask(int port, const std::string& request, std::chrono::milliseconds within) {
  RawConnection connection(port);
  if (!connection.connected()) return {};
  connection.send(request);
  return connection.read_reply(false, within).value_or(RawReply{});
}

std::vector<RawReply> exchange_concurrently(int port, const std::vector<std::string>& requests,
                                            std::chrono::milliseconds within) {
  std::vector<std::future<RawReply>> pending;
  // The async policy starts a thread per request; deferred tasks would run one by one at get().
  for (const std::string& request : requests)
    pending.push_back(std::async(std::launch::async, [port, request, within] { return ask(port, request, within); }));
  std::vector<RawReply> replies;
  // Waiting in request order keeps reply i with request i.
  for (auto& reply : pending) replies.push_back(reply.get());
  return replies;
}

}  // namespace vemra::testing
