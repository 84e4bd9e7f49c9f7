// What a request head costs a connection in memory. With no time limit on a connection, the head
// limit is what bounds the memory a client can hold, so a head must cost at most a small multiple
// of its own bytes, however it is cut into fields. This binary counts every byte the heap has
// handed out and not taken back, through its own global operator new and delete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "frame/exchange/handler_chain.hpp"
#include "frame/exchange/replies.hpp"
#include "frame/http/limits.hpp"
#include "frame/http/memory_exchange.hpp"
#include "support/handler_call.hpp"

namespace {

// Live bytes, and the most that were live at once since the last reset.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Each block carries its size in front, so that an unsized delete knows what it gives back.
constexpr std::size_t size_header = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
  void* block = std::malloc(size + size_header);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = live_bytes.fetch_add(size) + size;
  for (std::size_t peak = peak_bytes.load(); now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
  }
  return static_cast<char*>(block) + size_header;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - size_header;
  live_bytes.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace vemra::frame {
namespace {

// What a connection costs besides its head: the session and its read buffer, the handler's
// coroutine frames, the reply, and the storage a head may have asked for but not yet filled.
constexpr std::size_t per_connection_allowance = 256 * 1024;

// The most heap bytes live at once while one connection serves `bytes`, above what was live before.
std::size_t peak_while_serving(const HandlerChain& chain, const std::string& bytes, std::string& replies) {
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  replies = serve_bytes(chain, bytes);
  return peak_bytes.load() - before;
}

// Every head ends in this field, so that a lookup has to pass all the others.
constexpr std::string_view last_field = "X-Last: found\r\n";

struct HeadCase {
  const char* what;
  std::string head;
  bool served = true;  // or refused with 400 before any handler
};

// Heads of exactly the limit: the request line and the fixed fields, then `first_line` and as many
// `line`s as fit, one field that takes up the rest, and `last_field`. The body they announce is
// never sent, as from a client that holds its connection.
std::string head_at_the_limit(std::string_view first_line, std::string_view line) {
  std::string head = "POST /held HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n";
  head.append(first_line);
  const std::size_t rest_line_bytes = 16;  // room for the field that takes up the rest: "P:", a few bytes, CRLF
  while (head.size() + line.size() + rest_line_bytes + last_field.size() + 2 <= max_head_bytes) head.append(line);
  const std::size_t rest = max_head_bytes - head.size() - last_field.size() - 2;
  head.append("P:").append(rest - 4, 'p').append("\r\n");
  head.append(last_field).append("\r\n");
  return head;
}

std::vector<HeadCase> heads_at_the_limit() {
  std::string codings;
  for (int i = 0; i < 65536; ++i) codings.append("x,");
  codings.append("chunked");
  return {
      {"many tiny fields", head_at_the_limit("", "a:\r\n")},
      {"a few large fields", head_at_the_limit("", "X-Large: " + std::string(256 * 1024 - 11, 'l') + "\r\n")},
      {"one field folded over many lines", head_at_the_limit("X-Folded: a\r\n", " b\r\n")},
      {"many fields with a blank value", head_at_the_limit("", "ab: \r\n")},
      {"transfer codings listed many times", head_at_the_limit("", "Transfer-Encoding: " + codings + "\r\n"), false},
  };
}

TEST(HeadMemory, AHeadCostsAtMostTwiceItsSizeWhileItsBodyIsAwaited) {
  bool served = false;
  const HandlerChain chain{testing::immediate([&](ReplyWriter& w, Request& r) {
    served = true;
    text_reply(w, std::string(r.header("Host").value_or("")) + " " + std::string(r.header("x-last").value_or("")));
  })};
  for (const HeadCase& c : heads_at_the_limit()) {
    ASSERT_EQ(c.head.size(), max_head_bytes) << c.what;
    served = false;
    std::string replies;
    const std::size_t peak = peak_while_serving(chain, c.head, replies);
    EXPECT_EQ(served, c.served) << c.what << ": " << replies.substr(0, 200);
    if (c.served) EXPECT_TRUE(replies.ends_with("\r\n\r\nh found")) << c.what << ": " << replies.substr(0, 200);
    else EXPECT_TRUE(replies.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.what << ": " << replies.substr(0, 200);
    EXPECT_LE(peak, 2 * c.head.size() + per_connection_allowance)
        << c.what << ": " << peak / 1024 << " KiB at the peak for a head of " << c.head.size() / 1024 << " KiB";
  }
}

}  // namespace
}  // namespace vemra::frame
