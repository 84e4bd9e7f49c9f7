#pragma once
// The one client of the payment service for the whole process: POST "/pay" and "/check_pay" on
// 127.0.0.1:5000 over plain HTTP/1.1, with redirects, gzip replies and a small keep-alive pool.
// Calls run on the I/O thread of the calling coroutine's home and hold no thread while they wait.
// Safe for concurrent use. A request is sent once: nothing is ever sent again on its behalf.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "frame/base/result.hpp"
#include "frame/base/task.hpp"
#include "payments/payment_records.hpp"

namespace vemra::payments {

// Where a call failed, in the order the stages can occur.
enum class CallStage {
  request_body,   // the request record could not be written as JSON; nothing was sent
  sending,        // no final reply head arrived (refused, broken, timed out, malformed, too many redirects)
  reply_reading,  // a final reply arrived, but its body holds no JSON value that fits the record
};

struct CallFailure {
  CallStage stage;
  std::string reason;  // the network's or the JSON reader's words, for tests and logs only
};

template <class T>
using CallResult = Result<T, CallFailure>;

// The message a handler answers a failed call with (status 500).
std::string_view failure_message(CallStage stage);

struct ClientLimits {
  // Name lookup and TCP connect.
  std::chrono::milliseconds connect_limit{30'000};
  // The whole call, redirects included, so that a service that accepts and then never answers (or
  // drips its reply) cannot hold a handler for ever. Running out before the final reply head is a
  // sending failure; after it, a reply-reading failure.
  std::chrono::milliseconds call_limit{60'000};
  // A kept connection is closed once it has been idle this long.
  std::chrono::milliseconds idle_limit{90'000};
  // Idle connections kept for reuse per host; a connection given back beyond this is closed.
  std::size_t max_idle = 2;
};

class PaymentClient {
 public:
  explicit PaymentClient(ClientLimits limits = {});
  ~PaymentClient();
  PaymentClient(const PaymentClient&) = delete;
  PaymentClient& operator=(const PaymentClient&) = delete;

  Task<CallResult<PaymentResponse>> requestPayment(std::string_view payment_id, double amount);
  Task<CallResult<CheckResponse>> checkPayment(std::string_view payment_id);

  // Connections now held idle for reuse.
  std::size_t idle_connections() const;

  class Pool;

 private:
  template <class Reply, class Request>
  Task<CallResult<Reply>> call(std::string_view path, Request request);

  ClientLimits limits_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide client, made at first use.
PaymentClient& payment_client();

}  // namespace vemra::payments
