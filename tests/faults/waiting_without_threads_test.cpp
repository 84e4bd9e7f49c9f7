// Five thousand request bodies that arrive slowly and five thousand payment checks waiting on a
// payment service that accepts and never answers, all at once: none of them holds a thread, so the
// server's thread count stays what it was, other requests are answered meanwhile, and every one of
// the waiting requests ends with its reply.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

constexpr int slow_bodies = 5'000;
constexpr int hung_checks = 5'000;
// The test holds both kinds of connections and the hung service's ends of the checks' calls.
constexpr rlim_t descriptors_needed = slow_bodies + 2 * hung_checks + 512;
constexpr int opening_threads = 8;
// The payment service call limit: a call that gets no reply head ends after it.
constexpr auto call_limit = 60s;
constexpr const char* known_payment = "5f1d2c3b-4a59-4687-9c0d-1e2f3a4b5c6d";

int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// A payment service on 127.0.0.1:5000 that accepts every connection and never reads or answers.
class SilentService {
 public:
  SilentService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4096) != 0)
      throw std::runtime_error("the silent payment service cannot listen on 127.0.0.1:5000; is port 5000 taken?");
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listener was shut down
        accepted_.push_back(fd);
        ++count_;
      }
    });
  }
  ~SilentService() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (int fd : accepted_) ::close(fd);
  }
  int accepted() const { return count_.load(); }

 private:
  int listener_ = -1;
  std::vector<int> accepted_;  // touched by the acceptor alone until it has ended
  std::atomic<int> count_{0};
  std::thread acceptor_;
};

// Opens `count` connections in parallel, each sending `request`.
std::vector<RawConnection> open_all(int port, int count, const std::string& request) {
  std::vector<std::vector<RawConnection>> opened(opening_threads);
  std::vector<std::thread> openers;
  for (int t = 0; t < opening_threads; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < count; i += opening_threads) {
        RawConnection c(port);
        c.send(request);
        opened[t].push_back(std::move(c));
      }
    });
  }
  for (auto& o : openers) o.join();
  std::vector<RawConnection> all;
  for (auto& group : opened)
    for (auto& c : group) all.push_back(std::move(c));
  return all;
}

// Reads one reply from every connection, in parallel; gives how many were not `expected`.
int count_unexpected(std::vector<RawConnection>& connections, int status, const std::string& body,
                     std::chrono::milliseconds within) {
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < opening_threads; ++t) {
    readers.emplace_back([&, t] {
      for (std::size_t i = t; i < connections.size(); i += opening_threads) {
        const auto reply = connections[i].read_reply(false, within);
        if (!reply || reply->status != status || reply->body != body) ++unexpected;
      }
    });
  }
  for (auto& r : readers) r.join();
  return unexpected;
}

TEST(WaitingWithoutThreads, SlowBodiesAndHungPaymentCallsHoldNoThread) {
  const rlim_t limit = raise_descriptor_limit();
  ASSERT_GE(limit, descriptors_needed) << "the descriptor limit " << limit << " cannot hold the connections";
  SilentService service;

  TempDir dir;
  ASSERT_EQ(std::system(("sqlite3 " + dir.file("KESTAL.db") +
                         " \"CREATE TABLE pay_urls (uuid TEXT PRIMARY KEY, url TEXT NOT NULL);"
                         " INSERT INTO pay_urls VALUES ('" + known_payment + "', 'http://pay/1')\"")
                            .c_str()),
            0);
  ServerOptions options;
  options.work_dir = dir.path();
  options.max_open_files = static_cast<int>(std::min<rlim_t>(limit, 20'000));
  ServerProcess server(options);
  const int port = server.port();

  // A body of 64 bytes of which the first part comes now and the rest never until the end.
  const std::string start_of_body = R"({"email":"slow@shop.ru")";
  const std::string slow_register = "POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n" + start_of_body;
  const std::string rest_of_body = "}" + std::string(64 - start_of_body.size() - 1, ' ');
  const std::string check = http_request("GET", "/api/check_pay", std::string("Cookie: uuid=") + known_payment + "\r\n");

  // A first share of each, so that everything the server starts once is started.
  auto bodies = open_all(port, slow_bodies / 50, slow_register);
  auto checks = open_all(port, hung_checks / 50, check);
  for (int i = 0; i < 100 && service.accepted() < hung_checks / 50; ++i) std::this_thread::sleep_for(50ms);
  const int threads_before = threads_of(server.pid());
  ASSERT_GT(threads_before, 0);

  auto more_bodies = open_all(port, slow_bodies - slow_bodies / 50, slow_register);
  auto more_checks = open_all(port, hung_checks - hung_checks / 50, check);
  for (auto& c : more_bodies) bodies.push_back(std::move(c));
  for (auto& c : more_checks) checks.push_back(std::move(c));
  const auto all_waiting = std::chrono::steady_clock::now();
  for (int i = 0; i < 600 && service.accepted() < hung_checks; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service.accepted(), hung_checks) << "calls that reached the payment service";

  // All ten thousand wait, and the server has started no thread for them.
  EXPECT_EQ(threads_of(server.pid()), threads_before);
  // Other requests are answered meanwhile.
  EXPECT_EQ(ask(port, http_request("GET", "/nothing")).status, 404);
  EXPECT_EQ(ask(port, http_request("GET", "/api/users")).status, 200);

  // The bodies end: each registration is answered, here for its missing password.
  for (auto& c : bodies) c.send(rest_of_body);
  EXPECT_EQ(count_unexpected(bodies, 400, "Email и пароль обязательны\n", 30s), 0);
  // Every check ends once the call limit is over, as a call that got no reply.
  const auto remaining = call_limit + 30s - (std::chrono::steady_clock::now() - all_waiting);
  EXPECT_EQ(count_unexpected(checks, 500, "Ошибка при отправке запроса на сервер\n",
                             std::chrono::duration_cast<std::chrono::milliseconds>(remaining)),
            0);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace vemra::testing
