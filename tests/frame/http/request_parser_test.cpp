// The request parser on its own: where a request ends, what its head says, and which requests are
// refused before any handler runs.
#include "frame/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "frame/http/limits.hpp"

namespace vemra::frame {
namespace {

// What a run of the parser came to. A request refused in its head leaves head_done false; one
// refused in its body has head_done true and may already have given some of that body.
struct Parsed {
  RequestFault fault = RequestFault::none;
  bool head_done = false;
  std::string body;
  bool done = false;
  std::size_t consumed = 0;  // bytes of the input that belong to this request
};

// Feeds `bytes` in pieces of `piece` bytes, as a connection would, and reads the body to its end.
Parsed parse(RequestParser& parser, std::string_view bytes, std::size_t piece = std::string::npos) {
  Parsed out;
  // Bytes that have been fed but not yet taken by the parser.
  std::string pending;
  std::size_t fed = 0;
  // Adds the next piece and says whether there was one. With a piece of npos the first call brings
  // the whole input and the second returns false.
  auto more = [&] {
    const std::size_t n = std::min(piece, bytes.size() - fed);
    pending.append(bytes.substr(fed, n));
    fed += n;
    return n > 0;
  };
  while (!parser.head_done() && parser.fault() == RequestFault::none) {
    // New input is fetched only when nothing is pending, so the parser has to take partial lines
    // and keep them itself. If it left bytes behind without finishing the head or setting a fault,
    // this loop would not end.
    if (pending.empty() && !more()) break;
    const std::size_t taken = parser.parse_head(pending);
    out.consumed += taken;
    // Only the taken bytes go. What follows the head in the same piece stays pending and is where
    // the body loop starts.
    pending.erase(0, taken);
  }
  out.head_done = parser.head_done();
  // A request without a body must be done as soon as its head is: there is nothing more to feed,
  // so the loop would otherwise break with done still false.
  while (out.head_done && !parser.is_done() && parser.fault() == RequestFault::none) {
    if (pending.empty() && !more()) break;
    const auto step = parser.parse_body(pending, 7);
    // The data is appended before pending is erased, so that it is still whole if it points into
    // pending. For a chunked body, consumed also counts size lines, line ends and trailers, and so
    // exceeds the length of the data.
    out.body.append(step.data);
    out.consumed += step.consumed;
    pending.erase(0, step.consumed);
  }
  out.fault = parser.fault();
  out.done = parser.is_done();
  return out;
}

// For tests that need only the outcome. Those that ask for the target, the version or the fields
// afterwards pass in a parser of their own.
Parsed parse(std::string_view bytes, std::size_t piece = std::string::npos) {
  RequestParser parser;
  return parse(parser, bytes, piece);
}

// The expected fault separates a request that is wrong in itself from one whose transfer coding is
// merely not supported.
struct FramingCase {
  const char* what;
  std::string request;
  RequestFault fault;
};

// Transfer codings other than exactly chunked, and the framing a strict parser would not agree on.
class Framing : public ::testing::TestWithParam<FramingCase> {};

// Each request is fed whole and then byte by byte, as the verdict must not depend on where the
// input is cut. The fault has to come while the head is still open; one raised in the body would
// leave head_done true.
TEST_P(Framing, IsRefusedBeforeAnyHandlerRuns) {
  for (std::size_t piece : {std::string::npos, std::size_t{1}}) {
    const Parsed p = parse(GetParam().request, piece);
    EXPECT_EQ(p.fault, GetParam().fault) << GetParam().what << ", piece " << piece;
    EXPECT_FALSE(p.head_done) << GetParam().what;
  }
}

// Each field passed in must bring its own CRLF, because the next CRLF closes the head. The last
// chunk that follows makes a complete chunked request, so a refusal can only be due to the fields.
std::string post(const std::string& fields) { return "POST /x HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n0\r\n\r\n"; }

// The position of chunked decides the fault. As the last coding after others, as in "gzip,
// chunked", it gives coding_not_implemented; missing, repeated or followed by another coding, it
// gives malformed. Codings spread over two fields are judged as one list. Two Host fields are
// refused even when they are equal, and on HTTP/1.0 as well, where a missing Host is allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n"), RequestFault::malformed},
        FramingCase{"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n"), RequestFault::malformed},
        FramingCase{"chunked twice in two fields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
                    RequestFault::malformed},
        FramingCase{"xchunked", post("Transfer-Encoding: xchunked\r\n"), RequestFault::malformed},
        FramingCase{"chunkedchunked", post("Transfer-Encoding: chunkedchunked\r\n"), RequestFault::malformed},
        FramingCase{"identity", post("Transfer-Encoding: identity\r\n"), RequestFault::malformed},
        FramingCase{"empty coding", post("Transfer-Encoding: \r\n"), RequestFault::malformed},
        FramingCase{"commas only", post("Transfer-Encoding: ,,\r\n"), RequestFault::malformed},
        FramingCase{"chunked with a parameter", post("Transfer-Encoding: chunked;q=1\r\n"), RequestFault::malformed},
        FramingCase{"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n"), RequestFault::coding_not_implemented},
        FramingCase{"an unknown coding before chunked", post("Transfer-Encoding: x-mine\r\nTransfer-Encoding: chunked\r\n"),
                    RequestFault::coding_not_implemented},
        FramingCase{"chunked beside a length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"),
                    RequestFault::malformed},
        FramingCase{"chunked on HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    RequestFault::malformed},
        FramingCase{"two different lengths", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
                    RequestFault::malformed},
        FramingCase{"a length with a sign", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\n",
                    RequestFault::malformed},
        FramingCase{"no Host on HTTP/1.1", "GET /x HTTP/1.1\r\n\r\n", RequestFault::malformed},
        FramingCase{"two Host fields", "GET /x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", RequestFault::malformed},
        FramingCase{"two Host fields on HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", RequestFault::malformed},
        FramingCase{"a Host with a blank", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", RequestFault::malformed},
        FramingCase{"a Host with a path", "GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n", RequestFault::malformed},
        FramingCase{"a Host with two ports", "GET /x HTTP/1.1\r\nHost: a:1:2\r\n\r\n", RequestFault::malformed},
        FramingCase{"a Host with a letter port", "GET /x HTTP/1.1\r\nHost: a:x\r\n\r\n", RequestFault::malformed},
        FramingCase{"an open IP literal", "GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", RequestFault::malformed},
        FramingCase{"a bare LF line end", "GET /x HTTP/1.1\nHost: h\r\n\r\n", RequestFault::malformed},
        FramingCase{"a CR inside a field", "GET /x HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", RequestFault::malformed},
        FramingCase{"a blank before the colon", "GET /x HTTP/1.1\r\nHost : h\r\n\r\n", RequestFault::malformed},
        FramingCase{"a folded line first", "GET /x HTTP/1.1\r\n Host: h\r\n\r\n", RequestFault::malformed},
        FramingCase{"HTTP/2.0", "GET /x HTTP/2.0\r\nHost: h\r\n\r\n", RequestFault::malformed},
        FramingCase{"two blanks in the request line", "GET  /x HTTP/1.1\r\nHost: h\r\n\r\n", RequestFault::malformed}));

// An empty host and an empty port ("x:") are both valid, and a colon inside brackets belongs to
// the address, so "[::1]:8081" has one port.
TEST(RequestParser, AcceptsHostsOfEveryForm) {
  for (const char* host : {"", "shop.example", "shop.example:8081", "127.0.0.1:80", "[::1]", "[::1]:8081", "a%41b",
                           "x:", "sub-delims!$&'()*+,;="}) {
    const Parsed p = parse(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_TRUE(p.done) << host;
  }
  // Only HTTP/1.1 needs a Host; the same request on 1.1 is among the refused framing cases.
  EXPECT_TRUE(parse("GET / HTTP/1.0\r\n\r\n").done);
}

// Sizes are hexadecimal and may have leading zeros: "000a" announces the ten bytes of ",
// world!..". The semicolon inside quotes does not end the extension's value. Extensions and
// trailers are read past and do not show up in the body.
TEST(RequestParser, ChunkedBodiesEndWhereTheirLastChunkAndTrailersEnd) {
  const std::string request =
      "POST /x HTTP/1.1\r\nHost: h\r\ntransfer-encoding: CHUNKED\r\n\r\n"
      "5;name=value;q=\"a;b\"\r\nhello\r\n"
      "000a\r\n, world!..\r\n"
      "0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n";
  for (std::size_t piece : {std::string::npos, std::size_t{1}, std::size_t{3}}) {
    // The start of a second request follows directly. If consumed went past request.size(), a
    // connection would lose the beginning of its next request.
    const Parsed p = parse(request + "GET /next HTTP/1.1\r\n", piece);
    EXPECT_TRUE(p.done) << piece;
    EXPECT_EQ(p.body, "hello, world!..") << piece;
    EXPECT_EQ(p.consumed, request.size()) << piece;
  }
}

// Each body breaks one rule: no CRLF after the data, a blank or stray letter after the size, a
// bare LF, a trailer without a colon or folded with no line before it, an extension with no name,
// or an unclosed quote. The long run of ones must fail on its size line alone, since no data
// follows it.
TEST(RequestParser, RefusesChunkFramingThatIsNotChunkFraming) {
  for (const char* body : {"x\r\n", "5\r\nhello0\r\n\r\n", "5 \r\nhello\r\n0\r\n\r\n", "5x\r\nhello\r\n0\r\n\r\n",
                           "5\nhello\r\n0\r\n\r\n", "0\r\nno colon\r\n\r\n", "0\r\n folded: first\r\n\r\n",
                           "11111111111111111\r\n", "2;\r\naa\r\n0\r\n\r\n", "2;a=b \r\naa\r\n0\r\n\r\n",
                           "2;a=\"b\r\naa\r\n0\r\n\r\n", "2;a b\r\naa\r\n0\r\n\r\n"}) {
    const Parsed p = parse(std::string("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + body);
    // Only the fault is checked. The head of these requests is valid, so they are found out while
    // the body is being read.
    EXPECT_EQ(p.fault, RequestFault::malformed) << body;
  }
}

// A list and a repeated field may state the length several times if the values are equal; here all
// three say 3. The body is then "abc", and the GET behind it is left alone.
TEST(RequestParser, LengthsThatAgreeAreOneLength) {
  const Parsed p =
      parse("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n");
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.body, "abc");
}

// A chunk-size line counts its digits, extensions and CRLF; at its limit it is taken, one byte past
// it the request is refused.
TEST(RequestParser, ChunkSizeLineAtAndPastItsLimit) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "1;" and the CRLF take four bytes, so size - 4 letters of extension name make a line of
  // exactly size bytes, announcing a chunk of one byte.
  auto line_of = [](std::size_t size) { return "1;" + std::string(size - 4, 'e') + "\r\n"; };
  // Guards the helper's arithmetic: if it were off by one, the two checks below would no longer
  // sit on either side of the limit.
  ASSERT_EQ(line_of(max_chunk_line_bytes).size(), max_chunk_line_bytes);
  EXPECT_TRUE(parse(head + line_of(max_chunk_line_bytes) + "a\r\n0\r\n\r\n").done);
  EXPECT_EQ(parse(head + line_of(max_chunk_line_bytes + 1) + "a\r\n0\r\n\r\n").fault, RequestFault::malformed);
}

// The trailer section counts every trailer line and the final CRLF.
TEST(RequestParser, TrailerSectionAtAndPastItsLimit) {
  // The head already includes the last chunk's size line, so that whatever is appended is the
  // trailer section and nothing else.
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  // "T: " takes three bytes and the two line ends four, hence size - 7.
  auto trailers_of = [](std::size_t size) { return "T: " + std::string(size - 7, 'v') + "\r\n\r\n"; };
  ASSERT_EQ(trailers_of(max_trailer_bytes).size(), max_trailer_bytes);
  EXPECT_TRUE(parse(head + trailers_of(max_trailer_bytes)).done);
  EXPECT_EQ(parse(head + trailers_of(max_trailer_bytes + 1)).fault, RequestFault::malformed);
}

TEST(RequestParser, HeadAtAndPastItsLimit) {
  // The count covers the request line, the fields and the empty line at the end; the 4 stands for
  // the last field's CRLF and that empty line.
  auto head_of = [](std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  EXPECT_TRUE(parse(head_of(max_head_bytes)).done);
  // Too large is a fault of its own, distinct from malformed.
  EXPECT_EQ(parse(head_of(max_head_bytes + 1)).fault, RequestFault::head_too_large);
  // A line that never ends is refused once it passes the limit, not kept.
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nX: " + std::string(max_head_bytes, 'a'), 4096).fault, RequestFault::head_too_large);
}

// Fed byte by byte, so that the CR and the LF of an empty line arrive in separate calls.
TEST(RequestParser, EmptyLinesBeforeTheRequestLineAreDropped) {
  RequestParser parser;
  const Parsed p = parse(parser, "\r\n\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", 1);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(parser.target(), "/b");
  // Only a full CRLF makes an empty line; bare CRs are taken as the start of a bad request line.
  EXPECT_EQ(parse("\r\rGET / HTTP/1.1\r\nHost: h\r\n\r\n").fault, RequestFault::malformed);
}

// The version is reported as 11 although the line says 1.9, so code that asks for it need not know
// later minor versions. Another major version, such as 2.0, is refused.
TEST(RequestParser, LaterMinorVersionsAreServedAsHttp11) {
  RequestParser parser;
  ASSERT_TRUE(parse(parser, "GET /x HTTP/1.9\r\nHost: h\r\n\r\n").done);
  EXPECT_EQ(parser.version(), 11u);
  EXPECT_TRUE(parser.keep_alive());
}

TEST(RequestParser, AbsoluteFormTargetsGiveTheirPathAndQuery) {
  const struct {
    const char* target;
    const char* routed;
  } cases[] = {{"http://a/api/users", "/api/users"}, {"HTTP://a:8081/api/pay?x=1", "/api/pay?x=1"},
               {"https://a", "/"}, {"http://a?q", "/?q"}, {"/plain?x", "/plain?x"}, {"*", "*"},
               {"a:b", "a:b"}, {"//x//y", "//x//y"}, {"1a://x/y", "1a://x/y"}};
  for (const auto& c : cases) {
    RequestParser parser;
    ASSERT_TRUE(parse(parser, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n").done) << c.target;
    EXPECT_EQ(parser.target(), c.routed) << c.target;
  }
}

// Blanks around each piece are trimmed before joining, so "a", "  b " and a tab with "c" become "a
// b c". A value that starts out empty gets no leading blank: Y is "z".
TEST(RequestParser, FoldedFieldsAreJoinedByABlank) {
  RequestParser parser;
  ASSERT_TRUE(parse(parser, "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n  b \r\n\tc\r\nY:\r\n z\r\n\r\n").done);
  const RequestFields fields = parser.fields();
  EXPECT_EQ(fields.first("X"), "a b c");
  EXPECT_EQ(fields.first("Y"), "z");
}

// Fields are packed in the parser's own storage as their lines arrive; what a handler walks is
// every field in order, names and values as received, whatever their lengths and however the
// input is cut. Values of 128 and 16,384 bytes take one more byte for their length, also when a
// folded line makes them grow past it.
TEST(RequestParser, FieldsAreGivenInOrderAsReceived) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Above 127, so that the length of a name needs more than one byte too.
  const std::string long_name(300, 'n');
  // The folded cases cross a length boundary while the value grows: 126 + 2 bytes make 128, and
  // 16,382 + 3 make 16,385. The field after them shows that the longer length did not damage what
  // follows. A continuation of blanks only adds nothing, so "x", blanks and "y" give "x y".
  const struct {
    const char* what;
    std::string lines;
    Fields fields;
  } cases[] = {
      {"plain", "A: 1\r\nb:2\r\nC: \t spaced  value \t\r\nD:\r\nE: \r\n",
       {{"A", "1"}, {"b", "2"}, {"C", "spaced  value"}, {"D", ""}, {"E", ""}}},
      {"long names and values",
       long_name + ": " + std::string(200, 'v') + "\r\nW: " + std::string(20000, 'w') + "\r\nz: z\r\n",
       {{long_name, std::string(200, 'v')}, {"W", std::string(20000, 'w')}, {"z", "z"}}},
      {"folded past 127 bytes", "F: " + std::string(126, 'a') + "\r\n b\r\nG: g\r\n",
       {{"F", std::string(126, 'a') + " b"}, {"G", "g"}}},
      {"folded past 16,383 bytes", "F: " + std::string(16382, 'a') + "\r\n\t bb \r\nG: g\r\n",
       {{"F", std::string(16382, 'a') + " bb"}, {"G", "g"}}},
      {"folded onto an empty value, and with blanks only", "F:\r\n x\r\n   \r\n y\r\nG: g\r\n",
       {{"F", "x y"}, {"G", "g"}}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::string::npos, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      RequestParser parser;
      ASSERT_TRUE(parse(parser, "GET http://h HTTP/1.1\r\nHost: h\r\n" + c.lines + "\r\n", piece).done)
          << c.what << ", piece " << piece;
      // Read after the fields have been stored, so that their growth is shown not to disturb the
      // method or the target.
      EXPECT_EQ(parser.method(), "GET");
      EXPECT_EQ(parser.target(), "/");
      Fields fields;
      for (const auto& [name, value] : parser.fields()) fields.emplace_back(name, value);
      // Host comes first because the request above sends it before the case's own lines.
      Fields expected{{"Host", "h"}};
      expected.insert(expected.end(), c.fields.begin(), c.fields.end());
      EXPECT_EQ(fields, expected) << c.what << ", piece " << piece;
      EXPECT_EQ(parser.fields().first("HOST"), "h") << c.what;
      // The last field is looked up because the search has to step over the others, and one wrong
      // length would lead it astray. In the plain case its value is empty, which must be found as
      // empty and not reported as missing.
      EXPECT_EQ(parser.fields().first(c.fields.back().first), c.fields.back().second) << c.what;
    }
  }
}

// Without a Connection field, 1.1 keeps the connection and 1.0 closes it; the field overrides
// either. Its value is read as a list without regard to case, so "Close" and the second item of
// "upgrade, close" both count.
TEST(RequestParser, KeepAliveFollowsTheVersionAndConnection) {
  const struct {
    const char* request;
    bool keep_alive;
  } cases[] = {{"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
               {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", false},
               {"GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade, close\r\n\r\n", false},
               {"GET / HTTP/1.0\r\n\r\n", false},
               {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}};
  for (const auto& c : cases) {
    RequestParser parser;
    ASSERT_TRUE(parse(parser, c.request).done) << c.request;
    EXPECT_EQ(parser.keep_alive(), c.keep_alive) << c.request;
  }
}

}  // namespace
}  // namespace vemra::frame
