// Route selection of the real binary: clean-path redirects, the not-found reply, "*", OPTIONS *,
// and the accept loop surviving a lack of file descriptors.
#include <gtest/gtest.h>

#include <regex>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// One server process is shared by the tests of this fixture: gtest starts it before the first of
// them and deletes it after the last. A request sent here must therefore leave nothing behind that
// another test would notice. The tests that need their own options, or that push the server to its
// limits, start a process of their own further down.
class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() { delete server_; }
  static RawReply get(const std::string& method, const std::string& target) {
    // A reply to HEAD has no body even when its headers give a length, so the exchange is told
    // which kind of reply it is reading.
    auto reply = exchange(server_->port(), http_request(method, target), method == "HEAD");
    EXPECT_TRUE(reply) << method << " " << target;
    // With no reply the check above has already failed the test. The empty RawReply lets the
    // caller's own checks run on instead of reading an empty optional.
    return reply.value_or(RawReply{});
  }
  static ServerProcess* server_;
};
ServerProcess* Routing::server_ = nullptr;

TEST_F(Routing, PathsThatNameNoRouteGetTheNotFoundReply) {
  // A trailing slash, a further segment and another letter case all make a different path. An
  // escaped slash stays inside its segment: "/api%2Fusers" is one segment, not "/api/users".
  for (const char* target : {"/api/users/", "/api/users/x", "/API/USERS", "/", "/api/pay%2Fx", "/api%2Fusers"}) {
    const RawReply reply = get("GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "404 page not found\n") << target;
    EXPECT_EQ(reply.field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.field("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(Routing, PathsNotInCleanFormAreRedirectedWithTheQueryKept) {
  struct Case {
    const char* target;
    const char* location;
  };
  // Only the path is cleaned. In "/a/b/..?x=<y>&z" the ".." removes "b", which leaves "/a", and
  // the query follows it unchanged, angle brackets included.
  for (const Case& c : {Case{"/api//users", "/api/users"}, Case{"/x/../api/users", "/api/users"},
                        Case{"/api/./users?a=1", "/api/users?a=1"}, Case{"//nothing", "/nothing"},
                        Case{"/a/b/..?x=<y>&z", "/a?x=<y>&z"},
                        // A browser reads a backslash as a slash: the Location must not name another host.
                        Case{"//\\evil.example", "/%5Cevil.example"}, Case{"/\\\\x//y\\", "/%5C%5Cx/y%5C"}}) {
    const RawReply reply = get("GET", c.target);
    EXPECT_EQ(reply.status, 301) << c.target;
    EXPECT_EQ(reply.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(reply.field("Location"), c.location);
    EXPECT_EQ(reply.field("Content-Type"), "text/html; charset=utf-8");
    // The link in the body is the Location escaped for HTML. The ampersand has to be replaced
    // first: done last, it would turn the "&lt;" just made into "&amp;lt;". The query "x=<y>&z"
    // ends as "x=&lt;y&gt;&amp;z".
    std::string href = c.location;
    href = std::regex_replace(href, std::regex("&"), "&amp;");
    href = std::regex_replace(href, std::regex("<"), "&lt;");
    href = std::regex_replace(href, std::regex(">"), "&gt;");
    EXPECT_EQ(reply.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
  }
}

// GET gets the type and the link, HEAD the type alone, and POST neither of them, just the status
// and the Location.
TEST_F(Routing, RedirectBodyAndTypeDependOnTheMethod) {
  const RawReply head = get("HEAD", "/api//users");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.field("Content-Type"), "text/html; charset=utf-8");
  const RawReply post = get("POST", "/api//users");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.field("Location"), "/api/users");
  EXPECT_FALSE(post.field("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST_F(Routing, AbsoluteFormTargetsAreRoutedByTheirPathAndQuery) {
  EXPECT_EQ(get("GET", "http://shop.example/api/users?x=1").status, 200);
  // What follows the host is "//api//users", so the path is cleaned as it would be in a plain
  // target, and the Location leaves the host out.
  const RawReply redirected = get("GET", "http://shop.example//api//users?x=1");
  EXPECT_EQ(redirected.status, 301);
  EXPECT_EQ(redirected.field("Location"), "/api/users?x=1");
}

TEST_F(Routing, EscapedLettersAndQueriesReachTheHandlerOfThePath) {
  // "%75" is "u" and "%61" is "a". An escaped letter does not count as an unclean path, so the
  // answer is the handler's 200 and not a redirect.
  for (const char* target : {"/api/%75sers", "/api/users?x=1&y", "/%61pi/users"}) {
    const RawReply reply = get("GET", target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.field("Content-Type"), "application/json") << target;
  }
}

TEST_F(Routing, EveryMethodReachesTheHandlerOfItsPath) {
  EXPECT_EQ(get("PUT", "/api/users").status, 405);
  EXPECT_EQ(get("PUT", "/api/users").body, "Метод не поддерживается\n");
  EXPECT_EQ(get("DELETE", "/api/nothing").status, 404);
}

TEST_F(Routing, EveryReplyCarriesADate) {
  const std::regex imf(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  for (const char* target : {"/nothing", "/api//users", "/api/users"}) {
    const RawReply reply = get("GET", target);
    ASSERT_TRUE(reply.field("Date")) << target;
    EXPECT_TRUE(std::regex_match(*reply.field("Date"), imf)) << *reply.field("Date");
  }
}

// The request is sent on a connection the test holds, because it has to see both the reply and the
// server closing the connection afterwards.
TEST_F(Routing, AsteriskTargetGets400AndTheConnectionEnds) {
  RawConnection connection(server_->port());
  connection.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(reply->field("Connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(Routing, OptionsAsteriskIsAnsweredByTheServerItself) {
  // The second round adds an Origin header, to show that even then the reply carries no
  // cross-origin header.
  for (const char* origin : {"", "Origin: http://shop.example\r\n"}) {
    const auto reply = exchange(server_->port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + std::string(origin) + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->field("Content-Length"), "0");
    EXPECT_EQ(reply->body, "");
    EXPECT_FALSE(reply->field("Access-Control-Allow-Origin"));
  }
}

TEST(AcceptLoop, RecoversAfterRunningOutOfFileDescriptors) {
  ServerOptions options;
  // With 256 descriptors for the whole process, at least 144 of the 400 connections below cannot
  // be accepted.
  options.max_open_files = 256;
  ServerProcess server(options);
  std::vector<RawConnection> held;
  for (int i = 0; i < 400; ++i) held.emplace_back(server.port());
  // Every accepted connection is idle; the ones past the limit wait in the backlog.
  EXPECT_TRUE(server.wait_for_output("Accept error", 5s, /*standard_error=*/true)) << server.standard_error();
  // Dropping the clients lets the server close its own ends, which gives it descriptors to accept
  // with again.
  held.clear();
  std::optional<RawReply> reply;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The exchange may come back empty while the server is still working through the dead
  // connections, so it is repeated until a reply arrives or ten seconds have gone.
  while (!(reply = exchange(server.port(), http_request("GET", "/nothing"))) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_TRUE(server.running());
}

TEST(Connections, AnIdleConnectionIsNotClosedByTheServer) {
  ServerProcess server;
  RawConnection idle(server.port());
  EXPECT_FALSE(idle.closed_by_server(1500ms));
  // The same connection is used again after the quiet 1.5 seconds, which shows that it still works
  // and is not merely open.
  idle.send(http_request("GET", "/nothing"));
  const auto reply = idle.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
}

}  // namespace
}  // namespace vemra::testing
