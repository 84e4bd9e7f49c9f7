#include "payments/service_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemra::payments {
namespace {

struct Resolved {
  std::string location;
  // Where the follow-up goes; an empty target: the redirect is refused.
  std::string host;
  std::uint16_t port;
  std::string target;
};

void expect_resolved(const ServiceUrl& from, const Resolved& c) {
  const auto url = redirect_target(from, c.location);
  if (c.target.empty()) {
    EXPECT_FALSE(url) << "[" << c.location << "] went to " << (url ? url->host + " " + url->target : "");
    return;
  }
  ASSERT_TRUE(url) << "[" << c.location << "]";
  EXPECT_EQ(url->host, c.host) << "[" << c.location << "]";
  EXPECT_EQ(url->port, c.port) << "[" << c.location << "]";
  EXPECT_EQ(url->target, c.target) << "[" << c.location << "]";
}

// The examples of RFC 3986 section 5.4, on the base http://a/b/c/d;p?q. "g:h" and "http:g" name
// no http host we could go to, so they are refused.
TEST(RedirectTarget, ResolvesTheReferencesOfTheUriStandard) {
  const ServiceUrl base{"a", 80, "/b/c/d;p?q"};
  const Resolved cases[] = {
      {"g:h", "", 0, ""},
      {"g", "a", 80, "/b/c/g"},
      {"./g", "a", 80, "/b/c/g"},
      {"g/", "a", 80, "/b/c/g/"},
      {"/g", "a", 80, "/g"},
      {"//g", "g", 80, "/"},
      {"?y", "a", 80, "/b/c/d;p?y"},
      {"g?y", "a", 80, "/b/c/g?y"},
      {"#s", "a", 80, "/b/c/d;p?q"},
      {"g#s", "a", 80, "/b/c/g"},
      {"g?y#s", "a", 80, "/b/c/g?y"},
      {";x", "a", 80, "/b/c/;x"},
      {"g;x", "a", 80, "/b/c/g;x"},
      {"g;x?y#s", "a", 80, "/b/c/g;x?y"},
      {".", "a", 80, "/b/c/"},
      {"./", "a", 80, "/b/c/"},
      {"..", "a", 80, "/b/"},
      {"../", "a", 80, "/b/"},
      {"../g", "a", 80, "/b/g"},
      {"../..", "a", 80, "/"},
      {"../../", "a", 80, "/"},
      {"../../g", "a", 80, "/g"},
      {"../../../g", "a", 80, "/g"},
      {"../../../../g", "a", 80, "/g"},
      {"/./g", "a", 80, "/g"},
      {"/../g", "a", 80, "/g"},
      {"g.", "a", 80, "/b/c/g."},
      {".g", "a", 80, "/b/c/.g"},
      {"g..", "a", 80, "/b/c/g.."},
      {"..g", "a", 80, "/b/c/..g"},
      {"./../g", "a", 80, "/b/g"},
      {"./g/.", "a", 80, "/b/c/g/"},
      {"g/./h", "a", 80, "/b/c/g/h"},
      {"g/../h", "a", 80, "/b/c/h"},
      {"g;x=1/./y", "a", 80, "/b/c/g;x=1/y"},
      {"g;x=1/../y", "a", 80, "/b/c/y"},
      {"g?y/./x", "a", 80, "/b/c/g?y/./x"},
      {"g?y/../x", "a", 80, "/b/c/g?y/../x"},
      {"g#s/./x", "a", 80, "/b/c/g"},
      {"g#s/../x", "a", 80, "/b/c/g"},
      {"http:g", "", 0, ""},
  };
  for (const Resolved& c : cases) expect_resolved(base, c);
}

// What a payment service, or whatever stands in its place, may write into a Location: whatever a
// request target may not hold is percent-encoded or the redirect is refused, so that the
// follow-up's request line is always one that RFC 9112 allows.
TEST(RedirectTarget, EncodesOrRefusesWhatNoRequestTargetMayHold) {
  const ServiceUrl service{"127.0.0.1", 5000, "/pay"};
  const Resolved cases[] = {
      // Blanks inside are encoded; those around the value are no part of it.
      {"/b c", "127.0.0.1", 5000, "/b%20c"},
      {"/a b?c d", "127.0.0.1", 5000, "/a%20b?c%20d"},
      {"  /x  ", "127.0.0.1", 5000, "/x"},
      // Control bytes, the tab among them, are refused: no service means them.
      {"/b c\td", "", 0, ""},
      {"/a\x01z", "", 0, ""},
      {"/a\x7fz", "", 0, ""},
      {std::string("/a\0z", 4), "", 0, ""},
      {"/a\r\nX-Injected: 1", "", 0, ""},
      {"/a\x1b[0m", "", 0, ""},
      // Bytes beyond ASCII (UTF-8 here, or not) are encoded byte by byte.
      {"/caf\xc3\xa9", "127.0.0.1", 5000, "/caf%C3%A9"},
      {"/\xff?\xfe", "127.0.0.1", 5000, "/%FF?%FE"},
      // Characters URI text has no place for; a stray "%" is escaped, a proper escape kept.
      {"/a\\b", "127.0.0.1", 5000, "/a%5Cb"},
      {"/<a href=\"x\">`{|}^", "127.0.0.1", 5000, "/%3Ca%20href=%22x%22%3E%60%7B%7C%7D%5E"},
      {"/[x]", "127.0.0.1", 5000, "/%5Bx%5D"},
      {"/%41%zz%4", "127.0.0.1", 5000, "/%41%25zz%254"},
      {"/a?b=/c?d", "127.0.0.1", 5000, "/a?b=/c?d"},
      {"/a/../../b/./c", "127.0.0.1", 5000, "/b/c"},
      // A fragment is never sent.
      {"/a#frag", "127.0.0.1", 5000, "/a"},
      {"/a?b#c d\te", "", 0, ""},
      {"/a?b#c d", "127.0.0.1", 5000, "/a?b"},
      {"#only", "127.0.0.1", 5000, "/pay"},
      {"next", "127.0.0.1", 5000, "/next"},
      {"?x", "127.0.0.1", 5000, "/pay?x"},
      // A network-path reference names a host; it is not a path of this one.
      {"//host", "host", 80, "/"},
      {"//Host.Example:8080/p q?r", "host.example", 8080, "/p%20q?r"},
      {"//127.0.0.1:5000/next", "127.0.0.1", 5000, "/next"},
      {"//[::1]:5000/x", "::1", 5000, "/x"},
      {"//host:/x", "host", 80, "/x"},
      {"///x", "", 0, ""},
      {"//user:secret@127.0.0.1:5000/", "", 0, ""},
      {"//@127.0.0.1/", "", 0, ""},
      {"//ho st/", "", 0, ""},
      {"//h%41/", "", 0, ""},
      {"//h\xc3\xa9/", "", 0, ""},
      {"//[nonsense]/", "", 0, ""},
      {"//[::1/", "", 0, ""},
      {"//host:0/", "", 0, ""},
      {"//host:65536/", "", 0, ""},
      {"//host:80x/", "", 0, ""},
      // Absolute URLs: http only, its scheme and host in any letter case.
      {"HTTP://LocalHost:5000/x", "localhost", 5000, "/x"},
      {"http://127.0.0.1:5000", "127.0.0.1", 5000, "/"},
      {"http://127.0.0.1:5000?x", "127.0.0.1", 5000, "/?x"},
      {"http:/x", "", 0, ""},
      {"https://127.0.0.1:5000/x", "", 0, ""},
      {"ftp://127.0.0.1/x", "", 0, ""},
      {"javascript:alert(1)", "", 0, ""},
      {"a:b", "", 0, ""},
      {"1a:b", "", 0, ""},
  };
  for (const Resolved& c : cases) expect_resolved(service, c);
}

}  // namespace
}  // namespace vemra::payments
