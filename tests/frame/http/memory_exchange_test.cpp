// The in-memory exchange against the real server: the same bytes in give the same bytes out, so
// that what the request-path fuzz target finds holds for the server too.
#include "frame/http/memory_exchange.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "frame/exchange/handler_chain.hpp"
#include "frame/exchange/replies.hpp"
#include "frame/exchange/route_table.hpp"
#include "routes_setup.hpp"
#include "support/handler_call.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace vemra::frame {
namespace {

using namespace std::chrono_literals;

// The request head limit: request line and fields together, plus slack.
constexpr std::size_t max_head_bytes = 1048576 + 4096;

// The start-up chain of the server, with the real routes. The cases below stop before any handler
// reaches the database.
const HandlerChain& server_chain() {
  static const RouteTable routes = [] {
    RouteTable table;
    register_routes(table);
    return table;
  }();
  static const HandlerChain chain = build_handler_chain(routes);
  return chain;
}

std::string without_dates(std::string replies) {
  for (std::size_t at = replies.find("\r\nDate: "); at != std::string::npos; at = replies.find("\r\nDate: ", at)) {
    replies.erase(at + 2, replies.find("\r\n", at + 2) - at);
  }
  return replies;
}

// A head of exactly `size` bytes for a path that names no route.
std::string head_of_size(std::size_t size) {
  const std::string start = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fill: ";
  const std::size_t fill = size - start.size() - 4;
  return start + std::string(fill, 'a') + "\r\n\r\n";
}

struct Case {
  const char* what;
  std::string bytes;  // each case ends in a request after which the server closes
};

std::vector<Case> cases() {
  return {
      {"redirect, preflight and a refused method, pipelined",
       "GET //a/./b HTTP/1.1\r\nHost: x\r\n\r\n"
       "OPTIONS /api/pay HTTP/1.1\r\nHost: x\r\nOrigin: o\r\nAccess-Control-Request-Method: POST\r\n"
       "Access-Control-Request-Headers: content-type\r\n\r\n"
       "PUT /api/users HTTP/1.1\r\nHost: x\r\nOrigin: o\r\nConnection: close\r\n\r\n"},
      {"OPTIONS * by the server, then target * from a handler", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\nGET * HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"malformed field", "GET /x HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"},
      {"HTTP/1.0 without keep-alive", "HEAD /nothing HTTP/1.0\r\n\r\nGET /never HTTP/1.0\r\n\r\n"},
      {"HTTP/1.0 with keep-alive", "GET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n"},
      {"unread bodies are skipped, plain and chunked",
       "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
       "GET /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
       "DELETE /api//users HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"a body awaited with 100-continue and left unread ends the connection",
       "GET /api/register HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"
       "GET /never HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"head at the limit", head_of_size(max_head_bytes)},
      {"head one byte past the limit", head_of_size(max_head_bytes + 1)},
  };
}

TEST(MemoryExchange, GivesTheBytesTheServerSends) {
  testing::ServerProcess server;
  for (const Case& c : cases()) {
    testing::RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.bytes);
    const std::string from_server = connection.read_until_closed(10s);
    EXPECT_EQ(without_dates(serve_bytes(server_chain(), c.bytes)), without_dates(from_server)) << c.what;
  }
}

TEST(MemoryExchange, RepliesDoNotDependOnHowTheInputIsCut) {
  for (const Case& c : cases()) {
    if (c.bytes.size() > 4096) continue;  // the limit cases only cost time here
    const std::string whole = without_dates(serve_bytes(server_chain(), c.bytes));
    for (std::size_t piece : {1, 2, 7})
      EXPECT_EQ(without_dates(serve_bytes(server_chain(), c.bytes, piece)), whole) << c.what << ", piece " << piece;
  }
}

// A request line is judged as soon as it is whole, however the input is cut: a malformed request
// whose head never ends is refused at once.
TEST(MemoryExchange, MalformedHeadThatNeverEndsIsRefusedHoweverItIsCut) {
  const std::string bytes = "GET /api/pay HTTP/2.1\r\nHost: x\r\nCookie: totalPrice=1\r\n";
  for (std::size_t piece : {std::string::npos, std::size_t{2}})
    EXPECT_TRUE(serve_bytes(server_chain(), bytes, piece).starts_with("HTTP/1.1 400 Bad Request\r\n")) << piece;
}

TEST(MemoryExchange, HandlerThatStopsAbnormallyGetsNoReplyAndEndsTheConnection) {
  const HandlerChain chain{testing::immediate([](ReplyWriter& w, Request& r) {
    if (r.target() == "/throw") throw std::runtime_error("stopped");
    text_reply(w, "fine");
  })};
  const std::string out = serve_bytes(chain, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(out.ends_with("\r\n\r\nfine")) << out;
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
}

TEST(MemoryExchange, BodyReadByTheHandlerFollowsTheInterimReply) {
  const HandlerChain echo{[](ReplyWriter& w, Request& r) -> Task<> {
    std::string body;
    char piece[3];
    for (std::size_t n; (n = co_await r.body().read_some(piece, sizeof piece)) > 0;) body.append(piece, n);
    text_reply(w, body);
  }};
  const std::string out =
      serve_bytes(echo, "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", 2);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello")) << out;
}

}  // namespace
}  // namespace vemra::frame
