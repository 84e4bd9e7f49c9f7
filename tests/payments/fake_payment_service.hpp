#pragma once
// A scripted payment service on 127.0.0.1:5000 inside the test process: it records every request
// byte for byte and answers each with the reply a test function gives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vemra::testing {

// The name of the service's threads, so that a test can tell them from the process's own.
inline constexpr const char* fake_service_thread_name = "fake-service";

struct RecordedRequest {
  std::string head;  // request line and fields, up to and including the blank line
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // as sent, in order
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on

  // Field names in the order sent.
  std::vector<std::string> field_names() const;
  // The value of the first field of that name (exact name), or "<absent>".
  std::string field(const std::string& name) const;
};

struct FakeReply {
  std::string bytes;  // sent as they are
  // close: the reply and the end of the connection reach the client together, as from a service
  // that closes right after its reply; hang: the connection stays open, and nothing more is read.
  enum class Then { keep_open, close, hang } then = Then::keep_open;
};

// "HTTP/1.1 <status> Whatever", the extra fields (each ending in \r\n), Content-Length and body.
FakeReply http_reply(int status, const std::string& body, const std::string& extra_fields = "");
// The bytes of `text` as one gzip member.
std::string gzipped(const std::string& text);

class FakePaymentService {
 public:
  using Script = std::function<FakeReply(const RecordedRequest&, int index)>;  // index from 0

  // Listens on the payment service's port; throws with a clear message when it is taken.
  explicit FakePaymentService(Script script, int port = 5000);
  ~FakePaymentService();
  FakePaymentService(const FakePaymentService&) = delete;
  FakePaymentService& operator=(const FakePaymentService&) = delete;

  std::vector<RecordedRequest> requests() const;
  int connections_accepted() const { return accepted_.load(); }
  // Connections whose far end (the client) closed them.
  int connections_closed_by_client() const { return closed_by_client_.load(); }
  // Waits until `n` requests have arrived, up to the time given; false if they did not.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds within) const;
  bool wait_for_client_closes(int n, std::chrono::milliseconds within) const;

 private:
  void accept_loop();
  void serve(int fd, int connection);

  Script script_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_by_client_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace vemra::testing
