/*
 * Drives the layer that cross_origin_layer wraps around a handler, first in-process and then
 * through a running server. In-process, a stub handler records whether it was reached, a request
 * is built by hand, and the reply is read back from the ReplyWriter once run_inline returns.
 * Ordinary requests go through run, which hands back an Outcome, while preflights go through the
 * parameterised Preflight suite. The last test sends raw requests to a server process to show that
 * the field set by the layer is still there when routing or a handler has written the reply.
 */
#include "frame/exchange/cross_origin.hpp"

#include <gtest/gtest.h>

#include "support/handler_call.hpp"

#include "frame/exchange/replies.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace vemra::frame {
namespace {

// What one call through the layer left behind. The header values are copied into strings because
// the ReplyWriter they come from is local to run and is gone when the caller looks at them.
struct Outcome {
  int status;
  std::optional<std::string> allow_origin;
  std::optional<std::string> allow_headers;
  bool reached_next;
};

// Sends one request through a layer that admits any origin, the methods GET and POST and the
// header Content-Type. An empty value in the list still adds the field, which is how callers tell
// an empty Origin from a missing one.
Outcome run(const std::string& method, std::initializer_list<std::pair<const char*, const char*>> fields) {
  bool reached = false;
  const Handler layer = cross_origin_layer(testing::immediate([&](ReplyWriter& w, Request&) {
                                             reached = true;
                                             text_reply(w, "next");
                                           }),
                                           {"*"}, {"GET", "POST"}, {"Content-Type"});
  RequestFields request_fields;
  for (const auto& [name, value] : fields) request_fields.add(name, value);
  TextSource body("");
  Request r(method, "/api/register", 11, request_fields, body);
  ReplyWriter w;
  run_inline(layer(w, r));
  auto field = [&](const char* name) -> std::optional<std::string> {
    if (auto v = w.headers().get(name)) return std::string(*v);
    return std::nullopt;
  };
  // Checked here rather than in the tests, so that they hold for each call of run, whether the
  // layer answered or passed the request on.
  EXPECT_FALSE(w.headers().get("Access-Control-Allow-Methods"));
  EXPECT_FALSE(w.headers().get("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(w.headers().get("Vary"));
  // If the stub did not run, the layer wrote the reply itself, and that reply must have neither a
  // body nor a type. If it did run, the body is the stub's "next".
  if (!reached) {
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.headers().get("Content-Type"));
  }
  return {w.status(), field("Access-Control-Allow-Origin"), field("Access-Control-Allow-Headers"), reached};
}

constexpr const char* origin = "http://shop.example";

struct PreflightCase {
  const char* request_method;  // nullptr: no Access-Control-Request-Method field
  const char* request_headers; // nullptr: no Access-Control-Request-Headers field
  // Also decides the expected origin field: "*" with 200, none with another status.
  int status;
  const char* allow_headers;   // nullptr: none
};

class Preflight : public ::testing::TestWithParam<PreflightCase> {};

TEST_P(Preflight, IsAnsweredByTheLayer) {
  const PreflightCase& c = GetParam();
  std::vector<std::pair<const char*, const char*>> fields{{"Origin", origin}};
  if (c.request_method) fields.emplace_back("Access-Control-Request-Method", c.request_method);
  // The name is in lower case on purpose. A lookup that minded case would miss the field, and the
  // rows that expect Content-Type back would get no header list.
  if (c.request_headers) fields.emplace_back("access-control-request-headers", c.request_headers);
  bool reached = false;
  const Handler layer = cross_origin_layer(testing::immediate([&](ReplyWriter&, Request&) { reached = true; }), {"*"},
                                           {"GET", "POST"}, {"Content-Type"});
  RequestFields request_fields;
  for (const auto& [name, value] : fields) request_fields.add(name, value);
  TextSource body("");
  Request r("OPTIONS", "/nowhere", 11, request_fields, body);
  ReplyWriter w;
  run_inline(layer(w, r));
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(w.body(), "");
  EXPECT_FALSE(w.headers().get("Access-Control-Allow-Methods"));
  const auto allow_origin = w.headers().get("Access-Control-Allow-Origin");
  // A refused preflight must not carry the field, since a browser takes it as leave to send the
  // real request.
  if (c.status == 200) EXPECT_EQ(allow_origin, "*");
  else EXPECT_FALSE(allow_origin);
  const auto allow_headers = w.headers().get("Access-Control-Allow-Headers");
  // A null expectation means the field is absent, not present and empty.
  if (c.allow_headers) EXPECT_EQ(allow_headers, c.allow_headers);
  else EXPECT_FALSE(allow_headers);
}

// The method is judged with its case, so "get" is refused with 405, and an empty method is 405
// while a missing one is 400. Header names are trimmed, put in canonical form and checked one by
// one; a single unlisted name gives 403. Empty items are dropped and duplicates kept. Names such
// as Accept and Origin are admitted but not listed back: " accept ,  CONTENT-TYPE ,, " becomes
// Accept and Content-Type, and the reply names only Content-Type.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preflight,
    ::testing::Values(PreflightCase{"POST", "content-type", 200, "Content-Type"},
                      PreflightCase{"POST", nullptr, 200, nullptr},
                      PreflightCase{"GET", "Accept, Origin", 200, nullptr},
                      PreflightCase{"POST", "content-type, content-type", 200, "Content-Type,Content-Type"},
                      PreflightCase{"POST", ",content-type,", 200, "Content-Type"},
                      PreflightCase{"POST", " accept ,  CONTENT-TYPE ,, ", 200, "Content-Type"},
                      PreflightCase{"POST", "", 200, nullptr},
                      PreflightCase{"PUT", nullptr, 405, nullptr}, PreflightCase{"DELETE", nullptr, 405, nullptr},
                      PreflightCase{"HEAD", nullptr, 405, nullptr}, PreflightCase{"OPTIONS", nullptr, 405, nullptr},
                      PreflightCase{"get", nullptr, 405, nullptr}, PreflightCase{"", nullptr, 405, nullptr},
                      PreflightCase{"POST", "X-Requested-With", 403, nullptr},
                      PreflightCase{"POST", "Content-Type, X-Requested-With", 403, nullptr},
                      PreflightCase{"POST", "content type", 403, nullptr},
                      PreflightCase{nullptr, "content-type", 400, nullptr}));

// An empty Origin counts as none. The missing request method does not matter here, although with
// an origin it would give 400, so the origin has to be looked at first.
TEST(CrossOrigin, OptionsWithoutOriginGetsAnEmpty200AndGoesNoFurther) {
  for (auto fields : {std::initializer_list<std::pair<const char*, const char*>>{},
                      std::initializer_list<std::pair<const char*, const char*>>{{"Origin", ""}}}) {
    const Outcome o = run("OPTIONS", fields);
    EXPECT_EQ(o.status, 200);
    EXPECT_FALSE(o.allow_origin);
    EXPECT_FALSE(o.reached_next);
  }
}

// The method list binds preflights only: PUT and DELETE are not on it and still reach the handler.
// Lower-case "options" is a different method from OPTIONS and passes too. The text "null" is an
// origin like any other.
TEST(CrossOrigin, OtherRequestsPassWithTheOriginFieldOnlyWhenTheyHaveAnOrigin) {
  for (const char* method : {"GET", "POST", "PUT", "options", "DELETE"}) {
    const Outcome with = run(method, {{"Origin", origin}});
    EXPECT_TRUE(with.reached_next) << method;
    EXPECT_EQ(with.allow_origin, "*") << method;
    const Outcome without = run(method, {});
    EXPECT_TRUE(without.reached_next) << method;
    EXPECT_FALSE(without.allow_origin) << method;
  }
  EXPECT_EQ(run("GET", {{"Origin", "null"}}).allow_origin, "*");
  EXPECT_FALSE(run("GET", {{"Origin", ""}}).allow_origin);
}

// The first letter and each letter after a hyphen become capitals, the rest small. A name with a
// character that no header name may hold, here the blank, comes back unchanged.
TEST(CrossOrigin, CanonicalHeaderNames) {
  EXPECT_EQ(canonical_header_name("content-type"), "Content-Type");
  EXPECT_EQ(canonical_header_name("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(canonical_header_name("x-requested-with"), "X-Requested-With");
  EXPECT_EQ(canonical_header_name("content type"), "content type");
  EXPECT_EQ(canonical_header_name("a--b"), "A--B");
}

TEST(CrossOrigin, SettingsAreBuiltFromTheListsGivenAtStartUp) {
  // A "*" replaces the other origins. Methods are trimmed and upper-cased, so "post" repeats POST
  // and is dropped, as is the empty entry. Headers start with four built-in names; Origin is
  // already among them, so only Content-Type is added.
  const auto s = make_cross_origin_settings({"http://a", "*"}, {" get", "POST", "post", ""}, {"content-type", " ", "Origin"});
  EXPECT_EQ(s.origins, (std::vector<std::string>{"*"}));
  EXPECT_EQ(s.methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(s.headers,
            (std::vector<std::string>{"Accept", "Accept-Language", "Content-Language", "Origin", "Content-Type"}));
}

// The field stays on whatever reply the route table or a handler writes.
TEST(CrossOriginServer, OriginFieldSurvivesHandlerErrorNotFoundAndRedirectReplies) {
  testing::ServerProcess server;
  const std::string with_origin = "Origin: http://shop.example\r\n";
  // Each target is asked with and without an Origin, so the field is shown to depend on the
  // request and not on the route. Lower-case "options" passes the layer and gets its 405 further
  // in.
  for (const auto& [method, target, status] :
       std::vector<std::tuple<std::string, std::string, int>>{{"GET", "/api/users", 200},
                                                              {"PUT", "/api/register", 405},
                                                              {"GET", "/nothing", 404},
                                                              {"GET", "/api//users", 301},
                                                              {"options", "/api/users", 405}}) {
    auto reply = testing::exchange(server.port(), testing::http_request(method, target, with_origin));
    ASSERT_TRUE(reply) << method << " " << target;
    EXPECT_EQ(reply->status, status) << method << " " << target;
    EXPECT_EQ(reply->field("Access-Control-Allow-Origin"), "*") << method << " " << target;
    auto bare = testing::exchange(server.port(), testing::http_request(method, target));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->field("Access-Control-Allow-Origin")) << method << " " << target;
  }
  auto preflight = testing::exchange(server.port(), testing::http_request("OPTIONS", "/api/register",
      with_origin + "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"));
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  // The explicit zero length tells a client on a kept connection that the reply ends with its
  // head.
  EXPECT_EQ(preflight->field("Content-Length"), "0");
  EXPECT_EQ(preflight->field("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_FALSE(preflight->field("Content-Type"));
  // No handler ran, so no request log line was written.
  EXPECT_EQ(server.standard_error().find("OPTIONS"), std::string::npos);
}

}  // namespace
}  // namespace vemra::frame
