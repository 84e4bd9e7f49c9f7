// A connection's steps on the requests that try to blur where one request ends: refused framing
// ends the connection before any handler runs, so no byte of a body is ever served as a request.
#include "frame/http/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/exchange/replies.hpp"
#include "frame/exchange/route_table.hpp"
#include "frame/http/memory_exchange.hpp"

namespace vemra::frame {
namespace {

// Paths the handler saw, in order, and a chain whose one route replies with the size of the body.
struct Recorder {
  std::vector<std::string> served;
  RouteTable routes;
  HandlerChain chain;

  // Both lambdas capture this, so a Recorder must stay where it was built for as long as its chain
  // is used.
  Recorder() {
    routes.add("/count", [this](ReplyWriter& w, Request& r) -> Task<> {
      // Recorded before the body is read, so a request whose body later proves broken still shows
      // up as served.
      served.emplace_back(r.target());
      std::size_t total = 0;
      char piece[64];
      while (const std::size_t got = co_await r.body().read_some(piece, sizeof piece)) total += got;
      text_reply(w, std::to_string(total));
    });
    chain = {[this](ReplyWriter& w, Request& r) -> Task<> {
      // The /count route records itself, so its target is left out here to avoid listing it twice.
      // Other targets are noted even though no route answers them.
      if (r.target() != "/count") served.emplace_back(r.target());
      co_await routes.serve(w, r);
    }};
  }
};

// Counts status lines by their prefix, moving on one byte after each match. The same text inside a
// reply's body would be counted too, but the counting handler's bodies are only digits.
int replies_in(const std::string& out) {
  int count = 0;
  for (std::size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) ++count;
  return count;
}

// A complete request in its own right: if it were ever read as one, it would add /smuggled to the
// recorder and a second reply to the output.
const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(Session, RefusedFramingEndsTheConnectionBeforeAnyHandler) {
  // Chunked has to be the last coding and appear once, and it may not be combined with
  // Content-Length; an unknown coding is not excused by a length beside it. With gzip before a
  // final chunked the framing is clear but the coding is not supported, hence 501 instead of 400.
  const struct {
    const char* coding_fields;
    const char* status_line;
  } cases[] = {
      {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding: identity\r\nContent-Length: 37\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 37\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 37\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that the empty list checked below speaks for this case
    // alone.
    Recorder recorder;
    // Whatever framing a peer in front of us might pick, the smuggled request lies in the body.
    const std::string bytes = std::string("POST /count HTTP/1.1\r\nHost: h\r\n") + c.coding_fields + "\r\n" +
                              "25\r\n" + smuggled + "\r\n0\r\n\r\n" + smuggled;
    const std::string out = serve_bytes(recorder.chain, bytes);
    EXPECT_TRUE(out.starts_with(c.status_line)) << c.coding_fields << out;
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << c.coding_fields;
    // A second copy of the smuggled request follows the body, so a single reply also shows that
    // nothing further was read from the connection.
    EXPECT_EQ(replies_in(out), 1) << c.coding_fields << out;
    EXPECT_TRUE(recorder.served.empty()) << c.coding_fields;
  }
}

// Transfer codings came with HTTP/1.1. The request asks for keep-alive and its chunked body is
// well formed, so the refusal alone accounts for the connection ending.
TEST(Session, TransferCodingOnHttp10EndsTheConnection) {
  Recorder recorder;
  const std::string out = serve_bytes(
      recorder.chain, "POST /count HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                          smuggled);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
  EXPECT_EQ(replies_in(out), 1);
  EXPECT_TRUE(recorder.served.empty());
}

TEST(Session, HostFieldsThatAreMissingRepeatedOrInvalidAreRefused) {
  // In order: no Host at all, two that even agree, one with a space and one with a slash. A valid
  // request follows each, and must go unanswered.
  for (const char* fields : {"", "Host: a\r\nHost: a\r\n", "Host: a b\r\n", "Host: a/b\r\n"}) {
    Recorder recorder;
    const std::string out = serve_bytes(recorder.chain, std::string("GET /count HTTP/1.1\r\n") + fields + "\r\n" + smuggled);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << fields;
    EXPECT_EQ(replies_in(out), 1) << fields;
    EXPECT_TRUE(recorder.served.empty()) << fields;
  }
}

// One empty line comes before /a, three before /b and one before /c. None of the paths has a
// route, so only the order of arrival and the number of replies matter.
TEST(Session, EmptyLinesBetweenPipelinedRequestsAreDropped) {
  Recorder recorder;
  const std::string out = serve_bytes(recorder.chain,
                                      "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n\r\n\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"
                                      "\r\nGET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                                      3);
  EXPECT_EQ(replies_in(out), 3) << out;
  EXPECT_EQ(recorder.served, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(Session, AbsoluteFormTargetsAreRoutedByTheirPath) {
  Recorder recorder;
  const std::string out = serve_bytes(
      recorder.chain, "POST http://shop.example/count HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  // The body "3" can only come from the /count handler, so the scheme and host in the target did
  // not keep the route from matching.
  EXPECT_TRUE(out.ends_with("\r\n\r\n3")) << out;
}

// The reply names HTTP/1.1, not the client's 1.7. The second request is answered without any
// keep-alive field, so the 1.1 rule of persistent connections applies as well.
TEST(Session, LaterMinorVersionsAreServedAsHttp11) {
  Recorder recorder;
  const std::string out = serve_bytes(recorder.chain, "GET /count HTTP/1.7\r\nHost: h\r\n\r\nGET /count HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(replies_in(out), 2) << out;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
}

// Chunk framing that breaks while the handler reads the body: the request was malformed whatever
// the handler made of it, and nothing after it is read as a request.
TEST(Session, BodyFramingThatBreaksMidwayIsRefused) {
  // A chunk extension makes the size line two bytes longer than max_chunk_line_bytes even without
  // its line end. The rest of the body is well formed, so only that length can be the cause of the
  // refusal.
  const std::string long_line = "5;" + std::string(max_chunk_line_bytes, 'x') + "\r\nhello\r\n0\r\n\r\n";
  // The first body has XX where the chunk's closing line end belongs; the last has a trailer field
  // whose value alone fills max_trailer_bytes, so its name takes it past the limit.
  for (const std::string& body : {std::string("5\r\nhelloXX"), long_line, std::string("5\r\nhello\r\n0\r\nT: ") +
                                                                               std::string(max_trailer_bytes, 'v') +
                                                                               "\r\n\r\n"}) {
    Recorder recorder;
    const std::string out =
        serve_bytes(recorder.chain, "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body + smuggled);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out.substr(0, 200);
    EXPECT_EQ(replies_in(out), 1) << out.substr(0, 200);
    // The handler had already started when the framing broke, so it is recorded, yet the client
    // gets the 400 and not the handler's count.
    EXPECT_EQ(recorder.served, std::vector<std::string>{"/count"});
  }
}

}  // namespace
}  // namespace vemra::frame
