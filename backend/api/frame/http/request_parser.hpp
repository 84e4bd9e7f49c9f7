#pragma once
// Parses one HTTP/1.x request as its bytes arrive, in whatever pieces TCP cuts them: first the head,
// kept in one piece of storage of our own that holds the method, the target and the fields packed
// (about the room the head took on the wire, and never a table beside it), then the body's framing,
// handing out body bytes where they lie in the input. Where a request ends is decided here alone,
// by the strict rules of HTTP/1.1 message framing, so that no body byte is ever taken for a request
// and no strict peer in front of us could see another boundary. Framing carries no data and is
// never stored: its limits bound the time spent on it, not memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/exchange/exchange.hpp"

namespace vemra::frame {

// Why a request cannot be served. Each gets a fixed reply, and the connection then ends.
enum class RequestFault {
  none,
  head_too_large,          // 431: request line and fields past their limit
  malformed,               // 400: no well-formed request, or framing that cannot be trusted
  coding_not_implemented,  // 501: a transfer coding other than chunked
};

class RequestParser {
 public:
  // Takes bytes of the head from `input` and gives how many it took. Empty lines before the request
  // line are dropped. Afterwards the head is done, or there is a fault, or more bytes are wanted.
  std::size_t parse_head(std::string_view input);
  bool head_done() const { return state_ > State::fields && state_ != State::failed; }
  RequestFault fault() const { return fault_; }

  std::string_view method() const { return view(method_); }
  // The target as received (escapes in place); for an absolute-form target ("http://host/path?q")
  // its path and query, which is what a server routes by.
  std::string_view target() const { return view(target_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1 (and for later 1.x, served as 1.1).
  unsigned version() const { return version_; }
  // A view of the fields in the parser's storage, valid while the parser lives.
  RequestFields fields() const;
  // Whether the connection may carry another request after this one.
  bool keep_alive() const;

  // Takes framing and body bytes from `input`: `consumed` of them are used up, and `data`, at most
  // `max_data` long, is the next piece of the body as it lies in `input`. Needs the head done.
  struct BodyStep {
    std::size_t consumed = 0;
    std::string_view data;
  };
  BodyStep parse_body(std::string_view input, std::size_t max_data);
  // The whole request has been read: head, body and, for chunked bodies, the trailer section.
  bool is_done() const { return state_ == State::done; }

 private:
  enum class State : std::uint8_t {
    before_request,  // dropping empty lines
    request_line,
    fields,
    body_length,     // a body framed by Content-Length
    chunk_size,
    chunk_extension,
    chunk_size_end,  // after the CR of a chunk-size line
    chunk_data,
    chunk_data_cr,
    chunk_data_lf,
    trailer_line,
    trailer_line_end,
    done,
    failed,
  };
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };

  std::string_view view(Span s) const { return std::string_view(storage_.data() + s.offset, s.size); }
  // The bytes of storage from `offset` to its end.
  std::string_view tail(std::size_t offset) const {
    return std::string_view(storage_.data() + offset, storage_.size() - offset);
  }
  std::size_t offset_of(std::string_view text) const { return static_cast<std::size_t>(text.data() - storage_.data()); }
  void make_room(std::size_t more);
  void resize_storage(std::size_t size);
  // A complete head line, without its CRLF, at the end of storage from `line_at`; taken in place.
  bool take_line(std::size_t line_at);
  bool request_line(std::size_t line_at);
  bool field_line(std::size_t line_at);
  bool continuation_line(std::size_t line_at);
  void head_complete();
  bool framing_fields();
  void fail(RequestFault fault);
  std::size_t parse_chunked(std::string_view input, std::size_t max_data, std::string_view& data);
  bool take_extension_byte(char c);

  State state_ = State::before_request;
  RequestFault fault_ = RequestFault::none;
  bool saw_cr_ = false;         // a CR ended the bytes seen so far (before the request line)
  std::size_t head_bytes_ = 0;  // of the request line and fields so far, line ends included
  // The method and the target, then the fields packed, then the bytes of the line still
  // incomplete, as received; each line is packed in place once it is whole.
  std::vector<char> storage_;
  std::size_t pending_ = 0;  // bytes at the end of storage of the line still incomplete
  Span method_;
  Span target_;
  unsigned version_ = 11;
  std::size_t fields_at_ = 0;  // where the packed fields begin in storage
  // Where the length of the last field's value stands, for a folded line that continues it.
  std::size_t last_value_at_ = no_field;
  static constexpr std::size_t no_field = static_cast<std::size_t>(-1);
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  // Body framing
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;     // of the Content-Length body or the current chunk
  std::size_t framing_bytes_ = 0;   // of the current chunk-size line, or of the trailer section
  bool chunk_has_digits_ = false;
  // Where a chunk-size line's extensions stand.
  enum class Extension : std::uint8_t {
    before_semicolon,
    before_name,
    name,
    after_name,
    before_value,
    token_value,
    quoted_value,
    quoted_pair,
  };
  Extension extension_ = Extension::before_semicolon;
  bool extension_blanks_ = false;  // blanks since the last part, which only a ";" may follow
  bool trailer_line_empty_ = true;
  bool trailer_in_name_ = false;
  bool trailer_has_field_ = false;
};

}  // namespace vemra::frame
