/*
 * Plays a payment service on a fixed loopback port and spoils its replies on purpose, choosing the
 * fault by request path. One thread accepts connections and starts a thread for each, which cuts
 * requests out of a byte buffer and acts out the behaviour set for the path. The threads share a
 * stop flag, a request counter and, under a mutex, the list of open descriptors. Waits for input
 * are cut into short polls, so taking the service down ends hung connections too.
 */
#include "faults/misbehaving_payment_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vemra::testing {
namespace {

constexpr int service_port = 5000;
// How often waiting threads look at the stop flag.
constexpr int poll_ms = 20;
// The pause between two bytes of a slow reply.
constexpr int drip_ms = 15;
constexpr const char* not_json_body = "<html>Bad Gateway</html>";

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// client into a false return; without it SIGPIPE would end the test process.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Callers pass the whole body's length even when they send half: for {"mes":"OK"} the head
// promises 12 bytes and 6 follow, which is how the client can tell the body was cut.
std::string reply_head(std::size_t body_length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_length) +
         "\r\n\r\n";
}

}  // namespace

MisbehavingPaymentService::MisbehavingPaymentService(std::map<std::string, Misbehaviour> behaviours,
                                                     std::map<std::string, std::string> good_bodies)
    : behaviours_(std::move(behaviours)), good_bodies_(std::move(good_bodies)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets a new service bind while closed connections of the previous one still linger on the port.
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(service_port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    // The reason is copied first, as close may overwrite errno. The close is done by hand because
    // no destructor runs after a throwing constructor.
    const std::string reason = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("port 5000 of the payment service is taken (" + reason +
                             "): stop whatever listens there before running this test");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

MisbehavingPaymentService::~MisbehavingPaymentService() {
  // The order matters: once the acceptor is joined, no connection is added, and the shutdowns then
  // wake threads blocked on their sockets. The joins run outside the lock because each ending
  // connection thread takes it to remove its descriptor.
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard guard(lock_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
}

void MisbehavingPaymentService::accept_loop() {
  while (!stopping()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, poll_ms) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard guard(lock_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One connection: requests one after another, each answered as told for its path. Every behaviour
// but the slow one ends the connection; the slow one keeps it, as the client keeps its connections.
void MisbehavingPaymentService::serve(int fd) {
  // Runs on every return from serve. Removing and closing under one lock keeps the destructor from
  // shutting down a descriptor number that has been reused.
  struct Closer {
    MisbehavingPaymentService* service;
    int fd;
    ~Closer() {
      std::lock_guard guard(service->lock_);
      std::erase(service->open_fds_, fd);
      ::close(fd);
    }
  } closer{this, fd};

  std::string bytes;
  auto read_more = [&] {
    char buffer[4096];
    while (!stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, poll_ms) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  // Until the client gives up and closes, or the service is taken down.
  auto hang = [&] {
    while (read_more()) {
    }
  };

  for (;;) {
    std::size_t head_end;
    while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return;
    std::size_t body_length = 0;
    // Accepted only inside the head, so body text cannot pass for it; 16 is the length of the
    // searched text. Without the field the body counts as empty.
    if (const auto at = bytes.find("Content-Length: "); at != std::string::npos && at < head_end)
      body_length = std::strtoul(bytes.c_str() + at + 16, nullptr, 10);
    while (bytes.size() < head_end + 4 + body_length)
      if (!read_more()) return;
    const std::size_t path_start = bytes.find(' ') + 1;
    const std::string path = bytes.substr(path_start, bytes.find(' ', path_start) - path_start);
    bytes.erase(0, head_end + 4 + body_length);
    ++received_;

    const std::string body = good_bodies_[path];
    const std::string head = reply_head(body.size());
    switch (behaviours_.at(path)) {
      case Misbehaviour::hang_before_head:
        return hang();
      case Misbehaviour::hang_in_body:
        send_all(fd, head + body.substr(0, body.size() / 2));
        return hang();
      case Misbehaviour::close_in_head:
        send_all(fd, head.substr(0, head.size() / 2));
        return;
      case Misbehaviour::close_in_body:
        send_all(fd, head + body.substr(0, body.size() / 2));
        return;
      case Misbehaviour::not_http:
        send_all(fd, "PAYMENT SERVICE READY\r\n\r\n" + body);
        return;
      case Misbehaviour::not_json:
        send_all(fd, reply_head(std::strlen(not_json_body)) + not_json_body);
        return;
      case Misbehaviour::close_after_reply: {
        // Corked, the reply goes out with the end of the connection in one segment, as when the
        // service closes the moment its reply is written.
        const int cork = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        send_all(fd, head + body);
        return;
      }
      case Misbehaviour::slow:
        // The 12-byte body {"mes":"OK"} gets a 71-byte head, so its 83 bytes take at least 83 * 15
        // = 1245 ms.
        for (char c : head + body) {
          if (stopping() || !send_all(fd, std::string(1, c))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(drip_ms));
        }
        break;
    }
  }
}

}  // namespace vemra::testing
