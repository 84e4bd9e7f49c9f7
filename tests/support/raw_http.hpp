#pragma once
// Raw HTTP over a loopback socket, so that tests can send and assert exact bytes.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vemra::testing {

struct RawReply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  std::string body;
  std::string raw;  // every byte of this reply
  // The first field of that name (any letter case).
  std::optional<std::string> field(const std::string& name) const;
  int count(const std::string& name) const;
};

class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Reads one reply. A HEAD reply has no body whatever its fields say.
  std::optional<RawReply> read_reply(bool head_request = false,
                                     std::chrono::milliseconds within = std::chrono::seconds(10));
  // True when the server closed the connection (end of stream or reset) within the time.
  bool closed_by_server(std::chrono::milliseconds within = std::chrono::seconds(5));
  // Every byte until the server closes (or the time runs out).
  std::string read_until_closed(std::chrono::milliseconds within = std::chrono::seconds(5));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// One request on a fresh connection; its reply.
std::optional<RawReply> exchange(int port, const std::string& request, bool head_request = false);

// "GET /path HTTP/1.1\r\nHost: x\r\n<extra>\r\n" and a body, with Content-Length when it has one.
std::string http_request(const std::string& method, const std::string& target, const std::string& extra_fields = "",
                         const std::string& body = "");

}  // namespace vemra::testing
