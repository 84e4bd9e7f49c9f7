#include "support/commit_cut_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace vemra::testing {

namespace {

// The codes of the requests a client may send before its startup message; the server answers each
// with one byte, and the startup message follows.
constexpr std::uint32_t ssl_request = 80877103;
constexpr std::uint32_t gss_request = 80877104;
// How long an after_commit cut waits for the COMMIT's reply before it cuts anyway (a COMMIT that
// waits for a synchronous standby that never answers).
constexpr int longest_reply_wait_ms = 1000;

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return ntohl(value);
}

// The NUL-terminated text at `at`; `at` moves past it.
std::string c_string(const std::string& bytes, std::size_t& at) {
  const std::size_t end = bytes.find('\0', at);
  if (end == std::string::npos) return {};
  std::string text = bytes.substr(at, end - at);
  at = end + 1;
  return text;
}

bool is_commit(std::string text) {
  while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text == "COMMIT";
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CommitCutProxy::CommitCutProxy(int server_port) : server_port_(server_port) {
  if (::pipe(stop_) != 0) throw std::runtime_error("proxy: no pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error(std::string("proxy: cannot listen: ") + std::strerror(errno));
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CommitCutProxy::~CommitCutProxy() {
  ::close(stop_[1]);
  acceptor_.join();
  for (auto& link : links_) link.join();
  ::close(listener_);
  ::close(stop_[0]);
}

void CommitCutProxy::cut_next_commit(Cut cut) {
  std::lock_guard guard(lock_);
  armed_ = cut;
}

std::optional<CommitCutProxy::Cut> CommitCutProxy::take_cut() {
  std::lock_guard guard(lock_);
  return std::exchange(armed_, std::nullopt);
}

void CommitCutProxy::accept_loop() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    links_.emplace_back([this, client] { serve(client); });
  }
}

// One client's connection: the server's bytes pass as they come; the client's pass a whole message
// at a time, so that a COMMIT is seen before any of it goes on.
void CommitCutProxy::serve(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(server_port_));
  auto close_both = [&] {
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    if (server >= 0) ::close(server);
  };
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return close_both();
  // Each piece goes on at once, as it would without the proxy, not held back for a delayed ACK.
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  std::string pending;  // the client's bytes not yet sent on
  bool started = false;  // past the startup message: typed messages from here on
  std::map<std::string, std::string> prepared;  // statement name -> text, as the client parsed them

  // Sends on every whole message in `pending`; a COMMIT armed for a cut ends the link instead.
  // False when the link is over.
  auto pass_client_messages = [&]() -> bool {
    for (;;) {
      std::size_t size = 0;
      bool commit = false;
      if (!started) {
        if (pending.size() < 8) return true;
        size = big_endian(pending, 0);
        if (pending.size() < size) return true;
        const std::uint32_t code = big_endian(pending, 4);
        started = code != ssl_request && code != gss_request;
      } else {
        if (pending.size() < 5) return true;
        size = 1 + big_endian(pending, 1);
        if (pending.size() < size) return true;
        const char type = pending[0];
        std::size_t at = 5;
        if (type == 'P') {
          std::string name = c_string(pending, at);
          prepared[name] = c_string(pending, at);
        } else if (type == 'B') {
          (void)c_string(pending, at);  // the portal
          const auto found = prepared.find(c_string(pending, at));
          commit = found != prepared.end() && is_commit(found->second);
        } else if (type == 'Q') {
          commit = is_commit(c_string(pending, at));
        }
      }
      const std::optional<Cut> cut = commit ? take_cut() : std::nullopt;
      if (cut == Cut::before_commit) {
        ++cuts_;
        return false;
      }
      if (cut == Cut::after_commit) {
        // The COMMIT and whatever came with it (Execute, Sync) go on; the reply does not come back.
        if (!send_all(server, pending.data(), pending.size())) return false;
        pollfd reply{server, POLLIN, 0};
        if (::poll(&reply, 1, longest_reply_wait_ms) > 0) {
          char swallowed[4096];
          (void)::recv(server, swallowed, sizeof swallowed, 0);
        }
        ++cuts_;
        return false;
      }
      if (!send_all(server, pending.data(), size)) return false;
      pending.erase(0, size);
    }
  };

  char buffer[16384];
  for (;;) {
    pollfd watched[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) continue;
    if (watched[2].revents) break;
    if (watched[1].revents) {
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(client, buffer, static_cast<std::size_t>(n))) break;
    }
    if (watched[0].revents) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      if (!pass_client_messages()) break;
    }
  }
  close_both();
}

}  // namespace vemra::testing
