/*
 * Speaks HTTP/1.1 as a client directly on a socket, leaving the bytes open to inspection.
 * Everything received passes through fill() into pending_, and the readers take what they need
 * from its front, so bytes beyond one reply wait there for the next call. Each reader turns its
 * time limit into one deadline shared by all its fills, so a slow trickle of bytes cannot extend
 * it.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vemra::testing {

namespace {
bool names_equal(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
}  // namespace

std::optional<std::string> RawReply::field(const std::string& name) const {
  for (const auto& [n, v] : fields)
    if (names_equal(n, name)) return v;
  return std::nullopt;
}

int RawReply::count(const std::string& name) const {
  int n = 0;
  for (const auto& f : fields) n += names_equal(f.first, name);
  return n;
}

// A failed connect does not throw: it leaves fd_ at -1, which connected() reports.
RawConnection::RawConnection(int port, const std::string& host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)), eof_(other.eof_) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because the kernel may accept only part of the bytes. MSG_NOSIGNAL keeps a closed peer
// from killing the test program with SIGPIPE; an error just ends the sending, and the caller
// learns of it when reading.
void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Adds the bytes of one recv to pending_. False means either that the time ran out or that the
// stream ended; only the latter, a reset included, sets eof_, which is how closed_by_server tells
// them apart.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Removes the reply from pending_ only once it is whole. After a nullopt the partial bytes are
// still there, and a later call parses them again from the status line.
std::optional<RawReply> RawConnection::read_reply(bool head_request, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;

  RawReply reply;
  const std::string head = pending_.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12; a shorter line leaves status
  // 0.
  if (reply.status_line.size() >= 12) reply.status = std::atoi(reply.status_line.c_str() + 9);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.fields.emplace_back(line.substr(0, colon), value);
  }
  std::size_t consumed = head_end + 4;
  // These replies end at the blank line even when they carry a Content-Length; waiting for a body
  // would use up the whole time limit. An interim 1xx counts as a reply of its own.
  const bool bodiless = head_request || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
  if (!bodiless) {
    if (const auto length = reply.field("Content-Length")) {
      const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
      while (pending_.size() < consumed + size)
        if (!fill(deadline)) return std::nullopt;
      reply.body = pending_.substr(consumed, size);
      consumed += size;
    } else if (reply.field("Transfer-Encoding")) {
      for (;;) {
        std::size_t size_end;
        while ((size_end = pending_.find("\r\n", consumed)) == std::string::npos)
          if (!fill(deadline)) return std::nullopt;
        // For "5\r\nhello\r\n0\r\n\r\n" the first size is 5 and consumed moves from 0 to 3, then
        // past the data and its line end to 10. The size 0 moves it to 13, and the closing blank
        // line to 15. Sizes are hexadecimal: "1a" is 26.
        const std::size_t size = std::strtoul(pending_.c_str() + consumed, nullptr, 16);
        consumed = size_end + 2;
        while (pending_.size() < consumed + size + 2)
          if (!fill(deadline)) return std::nullopt;
        reply.body.append(pending_, consumed, size);
        consumed += size + 2;
        if (size == 0) break;
      }
    } else {
      // With neither field, the body runs until the server closes; at the deadline, what has
      // arrived so far is taken as the body.
      while (fill(deadline)) {
      }
      reply.body = pending_.substr(consumed);
      consumed = pending_.size();
    }
  }
  reply.raw = pending_.substr(0, consumed);
  pending_.erase(0, consumed);
  return reply;
}

// Bytes that arrive while waiting do not count against the server; they stay in pending_ for a
// later read.
bool RawConnection::closed_by_server(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!eof_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

std::string RawConnection::read_until_closed(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (fill(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::optional<RawReply> exchange(int port, const std::string& request, bool head_request) {
  RawConnection connection(port);
  if (!connection.connected()) return std::nullopt;
  connection.send(request);
  return connection.read_reply(head_request);
}

// Each line in extra_fields must bring its own "\r\n", since only the blank line that ends the
// head is added after them.
std::string http_request(const std::string& method, const std::string& target, const std::string& extra_fields,
                         const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_fields;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

}  // namespace vemra::testing
