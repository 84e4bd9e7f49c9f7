// The HTTP server on a real socket, with handlers of the test's own: keep-alive rules,
// pipelining, HEAD, the head limit, bodies read as a stream or skipped, 100-continue, a handler
// that stops abnormally, and malformed requests.
#include "frame/http/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>

#include "frame/exchange/replies.hpp"
#include "frame/exchange/route_table.hpp"
#include "support/raw_http.hpp"
#include "frame/io/io_executor.hpp"
#include "support/handler_call.hpp"
#include "support/output_capture.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// The limit is 1052672 bytes in all. It counts the whole head, from the request line to the
// closing blank line, and is inclusive: the tests below expect this size to be served and one byte
// more to be refused.
constexpr std::size_t head_limit = 1048576 + 4096;

std::atomic<std::size_t> last_body_size{0};
constexpr int rendezvous_size = 64;
std::mutex rendezvous_lock;
// Guarded by rendezvous_lock. Each entry resumes one suspended handler; outside the lock the list
// holds fewer than 64 of them, because the arrival that makes it 64 takes them all out.
std::vector<Completion<bool>> at_rendezvous;

// Reads until read_some gives 0, the end of the body, and replies only then. The body passes
// through one 4096-byte buffer, so a large one is counted without being held in memory.
Task<> count_body(frame::ReplyWriter& w, frame::Request& r) {
  char piece[4096];
  std::size_t total = 0;
  while (const std::size_t got = co_await r.body().read_some(piece, sizeof piece)) total += got;
  last_body_size = total;
  frame::text_reply(w, std::to_string(total));
}

// Replies "met" once `rendezvous_size` handlers are waiting at the same time; none holds a thread.
Task<> rendezvous(frame::ReplyWriter& w, frame::Request&) {
  const bool met = co_await suspend_until<bool>(
      [](Completion<bool> arrived) {
        // The full group is moved here under the lock and completed after it is released, so
        // whatever a completion runs never finds the lock held by this thread.
        std::vector<Completion<bool>> everyone;
        {
          std::lock_guard guard(rendezvous_lock);
          at_rendezvous.push_back(arrived);
          // The swap also empties the shared list, so a further 64 arrivals would form a group of
          // their own.
          if (at_rendezvous.size() >= rendezvous_size) everyone.swap(at_rendezvous);
        }
        // The group includes the completion of the handler that arrived last, so that one is
        // completed from inside its own suspending callback.
        for (const auto& waiting : everyone) waiting(true);
      },
      Resume::at_home);
  frame::text_reply(w, met ? "met" : "alone");
}

// Replies after a while, waiting on its connection's I/O thread without holding it.
Task<> wait_a_while(frame::ReplyWriter& w, frame::Request&) {
  // The timer lives in the coroutine's frame, which stays alive while the handler is suspended.
  // That keeps the reference captured by the callback below valid until the wait is over.
  boost::asio::steady_timer timer(frame::io_home_of(co_await this_home())->context(), 300ms);
  co_await suspend_until<bool>([&timer](Completion<bool> done) {
    timer.async_wait([done](boost::system::error_code) { done(true); });
  });
  frame::text_reply(w, "waited");
}

class Server : public ::testing::Test {
 protected:
  // Starts one server for the whole suite. The route table and the server are allocated and never
  // deleted, because the detached thread goes on using both after this function returns.
  static void SetUpTestSuite() {
    auto* routes = new frame::RouteTable();
    routes->add("/count", count_body);
    routes->add("/ignore", immediate([](frame::ReplyWriter& w, frame::Request&) { frame::text_reply(w, "ignored"); }));
    // The reply is written before the exception is thrown, so the test of this route can tell
    // whether any of a failed handler's output reaches the client.
    routes->add("/throw", immediate([](frame::ReplyWriter& w, frame::Request&) {
      frame::text_reply(w, "never sent");
      throw std::runtime_error("handler gave up");
    }));
    routes->add("/rendezvous", rendezvous);
    routes->add("/wait", wait_a_while);
    auto* server = new frame::HttpServer(
        frame::HandlerChain{[routes](frame::ReplyWriter& w, frame::Request& r) { return routes->serve(w, r); }});
    // Port 0 lets the system pick a free port, so the suite cannot collide with another listener.
    // The port is known before the serving thread starts and is kept for the tests' connections.
    auto bound = server->listen(":0");
    ASSERT_TRUE(bound);
    port_ = *bound;
    // The server runs until the test process ends.
    std::thread([server] { (void)server->serve(); }).detach();
  }
  static int port_;
};
int Server::port_ = 0;

// HTTP/1.1 connections persist by default, so the first reply needs no Connection field. The
// second request goes over the same connection, which shows that it really stayed open.
TEST_F(Server, Http11KeepsTheConnectionOpenUntilTheClientAsksToClose) {
  RawConnection c(port_);
  c.send(http_request("GET", "/ignore"));
  auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->field("Connection"));
  c.send(http_request("GET", "/ignore", "Connection: close\r\n"));
  auto second = c.read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->field("Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(Server, Http10ClosesUnlessTheClientAsksForKeepAlive) {
  RawConnection plain(port_);
  plain.send("GET /ignore HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(plain.read_reply());
  EXPECT_TRUE(plain.closed_by_server());

  RawConnection kept(port_);
  for (int i = 0; i < 2; ++i) {
    kept.send("GET /ignore HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto reply = kept.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->field("Connection"), "keep-alive");
  }
  // That a connection stays open can only be watched for a limited time, here 300ms after the
  // second reply.
  EXPECT_FALSE(kept.closed_by_server(300ms));
}

// The middle request takes 300ms while the others are quick, so replies sent as they became ready
// would come out of order. The body sizes 3 and 5 tell the two counts apart.
TEST_F(Server, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection c(port_);
  c.send(http_request("POST", "/count", "", "abc") + http_request("GET", "/wait") + http_request("POST", "/count", "", "12345"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    bodies.push_back(reply->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"3", "waited", "5"}));
}

TEST_F(Server, HeadRepliesCarryNoBody) {
  RawConnection c(port_);
  c.send(http_request("HEAD", "/ignore") + http_request("GET", "/ignore"));
  auto head = c.read_reply(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  auto get = c.read_reply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "ignored");  // nothing of the HEAD reply's body came before it
}

// The fixed parts take 39 and 4 bytes, so the filler is total - 43 bytes long: 1052629 for
// head_limit. A total below 43 would wrap the unsigned subtraction.
std::string head_of_size(std::size_t total) {
  const std::string start = "GET /ignore HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(total - start.size() - end.size(), 'a') + end;
}

TEST_F(Server, HeadAtTheLimitIsServedAndOneBytePastGets431) {
  RawConnection at(port_);
  at.send(head_of_size(head_limit));
  auto served = at.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  RawConnection past(port_);
  past.send(head_of_size(head_limit + 1));
  auto refused = past.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->raw.substr(0, refused->raw.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(refused->field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->field("Connection"), "close");
  EXPECT_TRUE(refused->field("Date"));
  EXPECT_EQ(past.read_until_closed(), "");
}

// The client is still sending far past the limit when the refusal is due. Closing a TCP socket
// with unread input can reset it and lose the reply, so the test asks for the complete reply, body
// included.
TEST_F(Server, HugeHeadGets431AndTheReplyArrives) {
  RawConnection c(port_);
  c.send(head_of_size(3 * head_limit));
  const std::string rest = c.read_until_closed();
  EXPECT_EQ(rest.substr(0, 44), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(rest.ends_with("\r\n\r\n431 Request Header Fields Too Large")) << rest;
}

TEST_F(Server, LargeChunkedBodyIsStreamedToTheHandler) {
  RawConnection c(port_);
  c.send("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(1 << 20, 'z');
  char size_line[32];
  // The size line is hexadecimal: 1048576 bytes give "100000" and a line end. With 64 such chunks
  // the handler must count 67108864 bytes.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 64; ++i) c.send(size_line + chunk + "\r\n");
  c.send("0\r\n\r\n");
  auto reply = c.read_reply(false, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(64u << 20));
}

// Both requests are sent at once and the first handler reads nothing. Were its 100000 bytes left
// in place, they would be taken for the head of the next request.
TEST_F(Server, UnreadBodyIsSkippedSoTheConnectionStaysUsable) {
  RawConnection c(port_);
  c.send(http_request("POST", "/ignore", "", std::string(100000, 'b')) + http_request("POST", "/count", "", "xy"));
  auto first = c.read_reply();
  auto second = c.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "ignored");
  EXPECT_EQ(second->body, "2");
}

// Only 1048576 of the announced 100000000 bytes are ever sent, so the reply must not wait for the
// rest.
TEST_F(Server, UnreadBodyTooLargeToSkipClosesTheConnectionAfterTheReply) {
  RawConnection c(port_);
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(1 << 20, 'b'));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ignored");
  EXPECT_EQ(reply->field("Connection"), "close");
}

// The client holds back its four bytes until the interim 100 reply arrives, which read_reply
// returns as a reply of its own before the final one.
TEST_F(Server, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  RawConnection c(port_);
  c.send("POST /count HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto go_on = c.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  c.send("abcd");
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "4");
}

// The first reply is already the final 200, since this handler never asks for the body. The client
// may or may not still send its four bytes, so the start of a next request would be uncertain.
TEST_F(Server, ExpectContinueWithoutABodyReadGetsTheReplyAndAClose) {
  RawConnection c(port_);
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->field("Connection"), "close");
}

TEST_F(Server, AbnormallyStoppedHandlerClosesItsConnectionOnlyAndIsLogged) {
  OutputCapture log(STDERR_FILENO);
  // Opened before the failing request, so the check at the end covers a connection that was
  // already there when the handler threw.
  RawConnection bystander(port_);
  RawConnection c(port_);
  c.send(http_request("GET", "/throw"));
  const std::string seen = c.read_until_closed();
  const std::string logged = log.finish();
  EXPECT_EQ(seen, "");
  EXPECT_NE(logged.find("127.0.0.1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("handler gave up"), std::string::npos) << logged;

  bystander.send(http_request("GET", "/ignore"));
  auto reply = bystander.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ignored");
}

TEST_F(Server, MalformedRequestsGet400AndTheConnectionCloses) {
  // Each text ends with a blank line, so the head is complete and the server has no reason to wait
  // for more. Each needs a fresh connection, as the one before is closed.
  for (const std::string& bad : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nBad Field\r\n\r\n"),
                                std::string("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
                                std::string("GET / HTTP/9.9\r\n\r\n")}) {
    RawConnection c(port_);
    c.send(bad);
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << bad;
    EXPECT_EQ(reply->status, 400) << bad;
    EXPECT_TRUE(c.closed_by_server()) << bad;
  }
}

TEST_F(Server, HandlersOfManyConnectionsWaitAtTheSameTime) {
  std::vector<RawConnection> waiting;
  // All 64 requests are sent before any reply is read. Reading inside this loop would stall on the
  // first one, which is answered only when the last handler has arrived.
  for (int i = 0; i < rendezvous_size; ++i) {
    waiting.emplace_back(port_);
    waiting.back().send(http_request("GET", "/rendezvous"));
  }
  for (auto& c : waiting) {
    auto reply = c.read_reply(false, 40s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "met");
  }
}

}  // namespace
}  // namespace vemra::testing
