#pragma once
// A payment service on 127.0.0.1:5000 that goes wrong in one chosen way per path: it hangs, breaks
// off its reply, answers what is no HTTP or no JSON, or answers correctly but one byte at a time.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vemra::testing {

enum class Misbehaviour {
  hang_before_head,   // reads the request and never answers
  hang_in_body,       // sends the head and part of the body, then never goes on
  close_in_head,      // sends part of the head, then closes
  close_in_body,      // sends the head and part of the body, then closes
  not_http,           // answers with text that is no HTTP reply, then closes
  not_json,           // a proper HTTP reply whose body is no JSON
  slow,               // a proper reply with a fitting body, one byte at a time
  close_after_reply,  // a proper reply with a fitting body, then closes without Connection: close
};

class MisbehavingPaymentService {
 public:
  // `good_bodies`: path -> the fitting JSON body, sent (whole or in part) by every behaviour.
  // Throws with a clear message when port 5000 is taken.
  MisbehavingPaymentService(std::map<std::string, Misbehaviour> behaviours, std::map<std::string, std::string> good_bodies);
  // Closes every connection, hung ones included, and waits for its threads.
  ~MisbehavingPaymentService();
  MisbehavingPaymentService(const MisbehavingPaymentService&) = delete;
  MisbehavingPaymentService& operator=(const MisbehavingPaymentService&) = delete;

  // Requests whose head and body have arrived.
  int requests_received() const { return received_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  bool stopping() const { return stopping_.load(); }

  std::map<std::string, Misbehaviour> behaviours_;
  std::map<std::string, std::string> good_bodies_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::mutex lock_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace vemra::testing
