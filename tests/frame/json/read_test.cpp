/*
 * Checks how JSON text is decoded into records, both from a whole string and from a stream that
 * arrives in pieces. Many cases run through both paths, with one-byte pieces to put a boundary
 * inside every longer token. The two paths differ on purpose in one point: whole text may have
 * only blanks after the value, while a stream is read no further than the value's end. Two kinds
 * of failure are kept apart: broken syntax stores nothing, whereas a well-formed value of the
 * wrong type is reported and the members after it are still filled. Limits on numbers, nesting and
 * kept memory are tested at their edges.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/base/byte_source.hpp"
#include "frame/json/json.hpp"
#include "frame/json/test_records.hpp"

namespace vemra::json {
namespace {

using test_records::Cart;
using test_records::CartItem;
using test_records::User;

// A record nested in a record, and a key with a k for the Kelvin sign.
struct Order {
  User Owner;
  std::string Kind;
  // Pairs each key with the member it fills. Owner is itself a record with members of its own, so
  // keys are matched afresh at the inner level.
  static constexpr auto json_members() { return std::tuple{member("owner", &Order::Owner), member("kind", &Order::Kind)}; }
};

// The three ways of reading the same bytes: whole text, stream in one piece, stream in pieces of one byte.
template <class T>
JsonResult<void> read_pieces(std::string_view text, T& record, std::size_t piece) {
  frame::TextSource source(text, piece);
  return run_inline(read_stream(source, record));
}

// Writes `open` depth times, then `innermost`, then `close` as often: nested(2) gives [[]].
// Objects need an innermost value, since a key must be followed by one: depth 2 with 0 inside
// gives {"a":{"a":0}}.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view innermost = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += innermost;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

struct SyntaxCase {
  std::string text;
  // The verdict for reading the text as a whole. Streaming agrees except where the only fault lies
  // after a complete value.
  bool ok;
};

// Every case is read the three ways; a failing text must leave the record untouched, even where a member
// before the fault was well formed.
TEST(JsonReadTest, SyntaxIsCheckedBeforeAnythingIsStored) {
  const std::vector<SyntaxCase> cases = {
      {R"({})", true},
      {" \t\r\n{ \"id\" : 1 , \"email\" : \"a\" } \t\r\n", true},
      {R"({"x":[1,-2.5e+3,0,-0,0.5E-2,true,false,null,"s",{},[],{"y":[{}]}],"id":7})", true},
      {R"({"id":7,})", false},
      {R"({"id" 7})", false},
      {R"({"id":7 "email":"a"})", false},
      {R"({,})", false},
      {R"({"id":7]})", false},
      {R"({"x":[1,]})", false},
      {R"({"x":[,1]})", false},
      {R"({"x":[1 2]})", false},
      {R"({"x":01})", false},
      {R"({"x":1.})", false},
      {R"({"x":.5})", false},
      {R"({"x":-})", false},
      {R"({"x":+1})", false},
      {R"({"x":1e})", false},
      {R"({"x":1e+})", false},
      {R"({"x":tru})", false},
      {R"({"x":True})", false},
      {R"({"x":nul})", false},
      {R"({"x":'a'})", false},
      {R"({'id':7})", false},
      {R"({id:7})", false},
      {R"({"x":"\q"})", false},
      {R"({"x":"\u12G4"})", false},
      {R"({"x":"\u12"})", false},
      {"{\"x\":\"a\tb\"}", false},  // a raw control byte inside a string
      {"{\"x\":\"a\x01\"}", false},
      {"{\"x\":\"a\x7f\xff\"}", true},  // DEL and invalid UTF-8 are not syntax errors
      {"\f{}", false},                 // form feed is no blank
      {"{}\xc2\xa0", false},            // nor is a no-break space
      {R"({"x":[1,2})", false},
      {R"({"x":{"y":1]})", false},
      {R"({"id":7,"x":[})", false},
      {R"({"id":7})" "}", false},
  };
  for (const auto& c : cases) {
    User whole;
    EXPECT_EQ(read_text(c.text, whole).ok(), c.ok) << c.text;
    // One byte at a time, then a size larger than any of these texts, so that each arrives in a
    // single piece.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
      User streamed;
      // In these two texts a complete object is followed by a stray brace or a no-break space. A
      // stream reader has finished before it reaches them, so it succeeds.
      const bool trailing_bytes_after_value = c.text == R"({"id":7})" "}" || c.text == "{}\xc2\xa0";
      EXPECT_EQ(read_pieces(c.text, streamed, piece).ok(), c.ok || trailing_bytes_after_value) << c.text;
      if (c.ok) {
        EXPECT_EQ(streamed, whole) << c.text;
      }
    }
    if (!c.ok) {
      // In {"id":7,} the member is fine and only the comma after it is wrong, yet ID must still be
      // 0.
      EXPECT_EQ(whole, User{}) << c.text;
    }
  }
}

TEST(JsonReadTest, WholeTextRefusesAnythingButBlanksAfterTheValueWhileStreamReadingIgnoresIt) {
  const std::string value = R"({"email":"a@b.c","password":"secret"})";
  const User expected{0, "a@b.c", "secret"};
  // The last tail is built with its length of 10 because it begins with a zero byte; without the
  // length the string would end there and be empty.
  const std::vector<std::string> tails = {"", " \n", "x", R"({"email":"other"})", std::string("\x00\xff garbage", 10)};
  for (const auto& tail : tails) {
    const bool blanks_only = tail.find_first_not_of(" \n") == std::string::npos;
    User whole;
    EXPECT_EQ(read_text(value + tail, whole).ok(), blanks_only) << tail;
    EXPECT_EQ(whole, blanks_only ? expected : User{}) << tail;
    // The value is 37 bytes long, so with pieces of 7 its last two bytes share the sixth piece
    // with the start of the tail. That covers a value ending in the middle of a piece.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
      User streamed;
      EXPECT_TRUE(read_pieces(value + tail, streamed, piece).ok()) << tail;
      EXPECT_EQ(streamed, expected) << tail;
    }
  }
}

TEST(JsonReadTest, StreamThatEndsBeforeOrInsideTheValueFails) {
  // Some of these stop after a complete member, as {"email":"a" does. Even then nothing may be
  // stored, because the object was never closed.
  for (const std::string text : {"", "   \n", R"({"email":"a")", R"({"email":"a)", "{", R"({"email")", "nul", "[1"}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
      User user;
      EXPECT_FALSE(read_pieces(text, user, piece).ok()) << text;
      EXPECT_EQ(user, User{}) << text;
    }
  }
}

// Counts what a reader pulls, to show that it stops once the value is complete.
class CountingSource final : public frame::ByteSource {
 public:
  // Keeps only a view, so the text must outlive the source. The tail is just a number of blanks
  // made up on demand, which lets a test offer a huge stream without allocating it.
  CountingSource(std::string_view text, std::size_t tail) : text_(text), tail_(tail) {}
  // Fills as much of the buffer as text and tail still allow. Once both are used up it returns 0,
  // the end of the stream.
  Task<std::size_t> read_some(char* into, std::size_t size) override {
    std::size_t n = 0;
    for (; n < size && pulled_ < text_.size() + tail_; ++n, ++pulled_)
      into[n] = pulled_ < text_.size() ? text_[pulled_] : ' ';
    co_return n;
  }
  std::size_t pulled() const { return pulled_; }

 private:
  std::string_view text_;
  std::size_t tail_;
  // Serves both as the read position across text and tail and as the count the test asks for.
  std::size_t pulled_ = 0;
};

TEST(JsonReadTest, StreamReadingStopsPullingAtTheEndOfTheValue) {
  constexpr std::size_t tail = 100 * 1024 * 1024;
  CountingSource source(R"({"id":5})", tail);
  User user;
  ASSERT_TRUE(run_inline(read_stream(source, user)).ok());
  EXPECT_EQ(user.ID, 5);
  // The value takes 8 bytes, but a reader may fetch a whole buffer at once, so up to 64 KiB is
  // allowed. Reading to the end would have pulled 104857608.
  EXPECT_LE(source.pulled(), 64 * 1024u);
}

TEST(JsonReadTest, PushedPiecesAfterTheValueAreIgnored) {
  User user;
  StreamReader reader(user);
  for (const char c : std::string_view(R"({"id":3})")) {
    // Checked before every byte, so the reader may not report completion until the closing brace
    // has been fed.
    EXPECT_FALSE(reader.done());
    reader.feed({&c, 1});
  }
  EXPECT_TRUE(reader.done());
  reader.feed("{{{ not json");
  ASSERT_TRUE(reader.finish().ok());
  EXPECT_EQ(user.ID, 3);
}

// Blanks around and between the tokens carry nothing: a body padded with them costs no memory.
TEST(JsonReadTest, BlanksOutsideStringsAreNotKept) {
  User user;
  StreamReader reader(user);
  const std::string blanks(1 << 20, ' ');
  // About 8 MiB of blanks come before the value and another 1 MiB between two of its members, so a
  // reader that stored its input as it came would keep far more than the value.
  for (int i = 0; i < 8; ++i) reader.feed(blanks + "\r\n\t");
  reader.feed(R"({ "email" :  "a  b@x" ,)" + blanks + R"("id":  7 ,"password":"p\" q" } )");
  EXPECT_TRUE(reader.done());
  // Exactly the 44 bytes of the compact form are kept. The blanks inside the strings belong to it,
  // and the escaped quote in the password must not end the string, or the blank after it would be
  // dropped.
  EXPECT_EQ(reader.kept_bytes(), std::string_view(R"({"email":"a  b@x","id":7,"password":"p\" q"})").size());
  ASSERT_TRUE(reader.finish().ok());
  EXPECT_EQ(user.Email, "a  b@x");
  EXPECT_EQ(user.ID, 7);
  EXPECT_EQ(user.Password, "p\" q");
}

TEST(JsonReadTest, TopLevelNumberEndsWithTheStream) {
  std::int64_t number = 0;
  StreamReader reader(number);
  reader.feed("42");
  EXPECT_FALSE(reader.done());  // more digits may follow
  // A bare number has no closing byte of its own, so only finish() can tell the reader that 42 is
  // all of it.
  ASSERT_TRUE(reader.finish().ok());
  EXPECT_EQ(number, 42);
}

TEST(JsonReadTest, WrongKindIsAnErrorButDecodingGoesOn) {
  // All of these are valid JSON, so the error can only come from the value not fitting the member
  // or the record.
  for (const std::string text : {R"({"id":"1"})", R"({"id":true})", R"({"id":[1]})", R"({"id":{}})", R"({"email":1})",
                                 R"({"email":false})", R"({"email":["a"]})", R"({"email":{"a":1}})", "[]", R"("x")",
                                 "1", "true"}) {
    User user;
    EXPECT_FALSE(read_text(text, user).ok()) << text;
  }
  for (const std::string text : {R"({"cart_items":{}})", R"({"cart_items":"x"})", R"({"cart_items":[1]})",
                                 R"({"cart_items":[{"price":"1"}]})"}) {
    Cart cart;
    EXPECT_FALSE(read_text(text, cart).ok()) << text;
  }
  Order order;
  EXPECT_FALSE(read_text(R"({"owner":[],"kind":"k"})", order).ok());
  User user;
  // The reader has to pass over the whole nested array that does not fit an integer before it can
  // go on to email.
  EXPECT_FALSE(read_text(R"({"id":[[[{"x":1}]]],"email":"after"})", user).ok());
  EXPECT_EQ(user.Email, "after");
}

TEST(JsonReadTest, IntegersAreDecimalWithinSixtyFourBits) {
  // The form counts as well as the value: 3.0 and 3e0 are whole numbers but are refused for an
  // integer member. Both ends of the 64-bit range are accepted, and one step beyond either is an
  // error, never a wrapped value.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"3", 3},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"3.0", std::nullopt},
      {"3e0", std::nullopt},
      {"1E2", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"100000000000000000000000", std::nullopt},
  };
  for (const auto& [number, expected] : cases) {
    User user;
    EXPECT_EQ(read_text(R"({"id":)" + number + "}", user).ok(), expected.has_value()) << number;
    // A refused number leaves the member at 0, where it started.
    EXPECT_EQ(user.ID, expected.value_or(0)) << number;
  }
}

TEST(JsonReadTest, FloatsWithinSixtyFourBits) {
  // Falling below the smallest double gives zero and no error, while exceeding the largest one is
  // an error. The accepted extremes are the largest finite double and the smallest positive one.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"3", 3.0},
      {"19.99", 19.99},
      {"-1.5e3", -1500.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"1e-400", 0.0},  // too small to tell from zero
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.8e308", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
  };
  for (const auto& [number, expected] : cases) {
    Cart cart;
    EXPECT_EQ(read_text(R"({"cart_items":[{"price":)" + number + "}]}", cart).ok(), expected.has_value()) << number;
    // After a refusal the list may not hold a first item, so it is looked into only when a value
    // is expected.
    if (expected) {
      EXPECT_EQ(cart.CartItems->at(0).Price, *expected) << number;
    }
  }
}

TEST(JsonReadTest, KeysMatchExactlyThenByCaseFolding) {
  const std::vector<std::pair<std::string, User>> cases = {
      {R"({"EMAIL":"a"})", {0, "a", ""}},
      {R"({"Email":"a"})", {0, "a", ""}},
      {R"({"e\u006Dail":"a"})", {0, "a", ""}},
      {R"({"\u0045MAIL":"a"})", {0, "a", ""}},
      {"{\"pa\xc5\xbf\xc5\xbfword\":\"p\"}", {0, "", "p"}},  // U+017F LONG S folds to s
      {R"({"PA\u017f\u017fWORD":"p"})", {0, "", "p"}},
      {R"({"Email":"folded","email":"exact"})", {0, "exact", ""}},
      {R"({"emai":"a","email ":"b","\u00e9mail":"c","\uff25MAIL":"d","emails":"e"})", {}},
      {R"({"unknown":{"deep":[1,{"x":"}"}]},"id":4,"other":null})", {4, "", ""}},
  };
  for (const auto& [text, expected] : cases) {
    User user;
    EXPECT_TRUE(read_text(text, user).ok()) << text;
    EXPECT_EQ(user, expected) << text;
  }
  Order order;
  ASSERT_TRUE(read_text("{\"\xe2\x84\xaaIND\":\"kelvin\",\"OWNER\":{\"Id\":9}}", order).ok());  // U+212A folds to k
  EXPECT_EQ(order.Kind, "kelvin");
  EXPECT_EQ(order.Owner.ID, 9);
}

TEST(JsonReadTest, NullsLeaveMembersAndRecordsUnchanged) {
  User user;
  ASSERT_TRUE(read_text(R"({"id":null,"email":null,"password":"p"})", user).ok());
  EXPECT_EQ(user, (User{0, "", "p"}));

  // Starts from a filled record, so that a null which reset the members to their defaults would be
  // noticed.
  User untouched{5, "e", "p"};
  ASSERT_TRUE(read_text(" null ", untouched).ok());
  EXPECT_EQ(untouched, (User{5, "e", "p"}));

  Cart absent;
  ASSERT_TRUE(read_text(R"({"cart_items":null})", absent).ok());
  EXPECT_FALSE(absent.CartItems.has_value());

  // An empty array still sets the optional list, so callers can tell it from a key that was null.
  Cart empty;
  ASSERT_TRUE(read_text(R"({"cart_items":[]})", empty).ok());
  ASSERT_TRUE(empty.CartItems.has_value());
  EXPECT_TRUE(empty.CartItems->empty());
}

TEST(JsonReadTest, RepeatedKeysAreReadInTextOrder) {
  User user;
  ASSERT_TRUE(read_text(R"({"id":1,"id":2,"email":"a","email":"b"})", user).ok());
  EXPECT_EQ(user, (User{2, "b", ""}));
  User kept;
  ASSERT_TRUE(read_text(R"({"id":1,"id":null})", kept).ok());
  EXPECT_EQ(kept.ID, 1);

  // A later array replaces the list; a later null leaves it as it was.
  Cart cart;
  ASSERT_TRUE(
      read_text(R"({"cart_items":[{"id":1}],"cart_items":[{"id":2},{"id":3}],"cart_items":null})", cart).ok());
  ASSERT_TRUE(cart.CartItems.has_value());
  EXPECT_EQ(*cart.CartItems, (std::vector<CartItem>{{2, "", 0, 0}, {3, "", 0, 0}}));

  // A repeated nested record merges: each occurrence fills the members it names.
  Order order;
  ASSERT_TRUE(read_text(R"({"owner":{"id":1,"email":"a"},"owner":{"email":"b"}})", order).ok());
  EXPECT_EQ(order.Owner, (User{1, "b", ""}));
}

TEST(JsonReadTest, CartWithItems) {
  Cart cart;
  ASSERT_TRUE(read_text(R"({"cart_items":[{"id":1,"title":"Чай","price":19.99,"quantity":2},null,{}]})", cart).ok());
  ASSERT_TRUE(cart.CartItems.has_value());
  // Both the null and the empty object count as elements, so three items come out, the last two
  // with default values.
  EXPECT_EQ(*cart.CartItems, (std::vector<CartItem>{{1, "Чай", 19.99, 2}, {}, {}}));
}

// Runs `body` on a thread whose stack is far too small for one call per nesting level.
template <class F>
void on_small_stack(F body) {
  // At 10000 levels, 65536 bytes leave less than 7 per level, so a parser that called itself for
  // each level would overrun the stack.
  constexpr std::size_t stack_bytes = 64 * 1024;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<F*>(argument))();
    return nullptr;
  };
  // The thread works on `body` through a pointer into this function's frame. That holds only
  // because the join below waits for the thread before the function returns.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(JsonReadTest, NestingUpToTenThousandLevels) {
  on_small_stack([] {
    // One level is the record's own object.
    for (const auto& [open, close, innermost] : {std::tuple{"[", "]", ""}, std::tuple{R"({"a":)", "}", "0"}}) {
      // With the outer object these are 1 + 9999 = 10000 levels, the most that is accepted; the
      // next text has 10001. The id after the deep value shows that the reader found its way back
      // out to the record.
      const std::string at_limit = R"({"x":)" + nested(9999, open, close, innermost) + R"(,"id":1})";
      const std::string past_limit = R"({"x":)" + nested(10000, open, close, innermost) + R"(,"id":1})";
      User user;
      EXPECT_TRUE(read_text(at_limit, user).ok());
      EXPECT_EQ(user.ID, 1);
      EXPECT_TRUE(read_pieces(at_limit, user, 64 * 1024).ok());
      User refused;
      EXPECT_FALSE(read_text(past_limit, refused).ok());
      EXPECT_FALSE(read_pieces(past_limit, refused, 64 * 1024).ok());
      EXPECT_EQ(refused, User{});
    }
    const std::string very_deep = nested(100000);
    User user;
    // Ten times the limit, with and without closing brackets: the refusal must come as an ordinary
    // error, with no crash on the small stack.
    EXPECT_FALSE(read_text(very_deep, user).ok());
    EXPECT_FALSE(read_pieces(very_deep, user, 1).ok());
    EXPECT_FALSE(read_text(std::string(100000, '['), user).ok());
  });
}

TEST(JsonReadTest, StringsDecodeEscapesAndReplaceInvalidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u0416\u20AC)", "A\xc3\xa9\xd0\x96\xe2\x82\xac"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ud83d)", "\xef\xbf\xbd"},
      {R"(\ud83dx)", "\xef\xbf\xbdx"},
      {R"(\ude00\ud83d)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(\ud83d\u0041)", "\xef\xbf\xbd" "A"},
      {R"(\ud83d\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\xd0\xa7\xd0\xb0\xd0\xb9 \xf0\x9f\x98\x80 \x7f", "\xd0\xa7\xd0\xb0\xd0\xb9 \xf0\x9f\x98\x80 \x7f"},
      // One U+FFFD per byte that begins no well-formed sequence.
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3" "a", "\xef\xbf\xbd" "a"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [raw, expected] : cases) {
    const std::string text = R"({"email":")" + raw + R"("})";
    User whole;
    ASSERT_TRUE(read_text(text, whole).ok()) << raw;
    EXPECT_EQ(whole.Email, expected) << raw;
    User streamed;
    // Pieces of one byte split every escape, surrogate pair and multi-byte sequence, and the
    // result must be the same as for the whole text.
    ASSERT_TRUE(read_pieces(text, streamed, 1).ok()) << raw;
    EXPECT_EQ(streamed.Email, expected) << raw;
  }
}

}  // namespace
}  // namespace vemra::json
