/*
 * Runs a small HTTP server on the loopback address with one accepting thread and one thread for
 * each connection. A connection thread gathers bytes until a whole request is there, records it,
 * wakes the waiting tests, asks the script for a reply and sends it. One mutex guards the recorded
 * requests and the list of threads, and one condition variable announces new requests, client
 * closes and shutdown. The destructor raises the stop flag and joins the threads, so whatever the
 * script refers to must outlive the service.
 */
#include "payments/fake_payment_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vemra::testing {
namespace {

// How often the threads look at the stop flag.
constexpr int poll_ms = 20;

// One send may take only part of the bytes, so the loop goes on from the count already sent.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE could
// end the test process.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Splits a complete head into its parts; the body length comes from Content-Length.
RecordedRequest parse_head(const std::string& head, std::size_t& body_length) {
  RecordedRequest r;
  r.head = head;
  body_length = 0;
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // For "POST /pay HTTP/1.1" the blanks are at 4 and 9, so the method is the first 4 characters
  // and the target the 9 - 4 - 1 = 4 characters from position 5.
  std::size_t a = line.find(' ');
  std::size_t b = line.find(' ', a + 1);
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    // A line end found right at the start of a line is the blank line that closes the head.
    if (end == at || end == std::string::npos) break;
    std::string field = head.substr(at, end - at);
    std::size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Field names are case-insensitive in HTTP, so only this comparison folds them; the recorded
    // name keeps the case it was sent in. Without this field the body counts as empty.
    if (lower(name) == "content-length") body_length = std::stoul(value);
    r.fields.emplace_back(name, value);
    at = end + 2;
  }
  return r;
}

}  // namespace

std::vector<std::string> RecordedRequest::field_names() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) names.push_back(name);
  return names;
}

std::string RecordedRequest::field(const std::string& name) const {
  for (const auto& [n, value] : fields)
    if (n == name) return value;
  return "<absent>";
}

FakeReply http_reply(int status, const std::string& body, const std::string& extra_fields) {
  FakeReply reply;
  reply.bytes = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n" + extra_fields +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return reply;
}

std::string gzipped(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own zlib one.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the largest size the output can reach, which lets a single deflate call
  // with Z_FINISH complete the stream.
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked after deflateEnd, so that zlib's state is released on the failing path too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

FakePaymentService::FakePaymentService(Script script, int port) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 128) != 0) {
    // Taken before close(), which may itself change errno.
    std::string reason = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("the fake payment service cannot listen on 127.0.0.1:" + std::to_string(port) + " (" +
                             reason + "); is another payment service running there?");
  }
  // Started last, when the socket is already listening: a client may connect as soon as the
  // constructor returns, and waits in the backlog until it is accepted.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakePaymentService::~FakePaymentService() {
  {
    // Under the lock, so that a connection waiting in hang() cannot miss it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor goes first, because it is the one that adds to connections_; after this join the
  // loop below can walk the vector without the lock.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listener_);
}

std::vector<RecordedRequest> FakePaymentService::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so a test can read it while connection threads go on
  // recording.
  return requests_;
}

bool FakePaymentService::wait_for_requests(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  // The count runs from the start of the service, not from this call: a test that has already seen
  // two requests waits for the next with n = 3.
  return changed_.wait_for(lock, within, [&] { return requests_.size() >= n; });
}

bool FakePaymentService::wait_for_client_closes(int n, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return closed_by_client_.load() >= n; });
}

void FakePaymentService::accept_loop() {
  // Threads started from here take the name too.
  ::pthread_setname_np(::pthread_self(), fake_service_thread_name);
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout brings the loop back to the stop flag even when no client connects.
    if (::poll(&p, 1, poll_ms) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int connection = ++accepted_;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void FakePaymentService::serve(int fd, int connection) {
  std::string buffer;
  // Keeps the connection open without reading from it until the destructor sets the flag and
  // notifies.
  auto hang = [&] {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_.load(); });
  };
  while (!stopping_) {
    // A whole request: head, then Content-Length bytes of body.
    std::size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t body_length = 0;
      RecordedRequest request = parse_head(buffer.substr(0, head_end + 4), body_length);
      // While part of the body is outstanding, control falls through to the read below, and the
      // head is parsed again once more bytes have come.
      if (buffer.size() >= head_end + 4 + body_length) {
        request.body = buffer.substr(head_end + 4, body_length);
        request.connection = connection;
        // Removes just this request; bytes of a following one stay in the buffer and are looked at
        // before the next read.
        buffer.erase(0, head_end + 4 + body_length);
        int index;
        {
          std::lock_guard lock(mutex_);
          // Index and entry are taken under one lock, so the index given to the script is the
          // request's place in requests_ even with several connections.
          index = static_cast<int>(requests_.size());
          requests_.push_back(request);
        }
        changed_.notify_all();
        // Called without the lock, so the script may use requests(). With several connections it
        // can run on several threads at once.
        FakeReply reply = script_(request, index);
        // Corked, the reply waits in the socket until close() sends it with the end of the
        // connection, in one segment: the client never sees the one without the other.
        const int corked = reply.then == FakeReply::Then::close ? 1 : 0;
        if (corked) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &corked, sizeof corked);
        send_all(fd, reply.bytes);
        if (reply.then == FakeReply::Then::close) break;
        if (reply.then == FakeReply::Then::hang) {
          hang();
          break;
        }
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, poll_ms) <= 0) continue;
    char piece[8192];
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the client closed its end; a receive error ends the connection and is
    // counted the same way. Connections ended by the reply's own close or hang do not reach this
    // count.
    if (n <= 0) {
      {
        std::lock_guard lock(mutex_);
        ++closed_by_client_;
      }
      changed_.notify_all();
      break;
    }
    buffer.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace vemra::testing
