#pragma once
// Reading JSON into a record: from a whole text, from a byte stream, or from pieces pushed by a callback.
// Every way checks the syntax of the whole value before it stores anything.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "frame/base/byte_source.hpp"
#include "frame/json/decode.hpp"
#include "frame/json/error.hpp"
#include "frame/json/scanner.hpp"

namespace vemra::json {

namespace detail {

// The bytes of the first value of a stream, gathered and checked as they arrive. Bytes after the value are
// dropped, not kept.
class ValueCollector {
 public:
  void feed(std::string_view bytes);
  bool done() const { return scanner_.status() != Scanner::Status::more; }
  // At the end of the stream: the checked text of the value, or why there is none.
  JsonResult<std::string_view> finish();
  // Bytes kept for decoding so far.
  std::size_t kept_bytes() const { return text_.size(); }

 private:
  Scanner scanner_;
  std::string text_;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The checked text of the value of a whole text, which must hold nothing else but blanks.
JsonResult<std::string_view> check_whole_text(std::string_view text);

// Bytes pulled from a stream at a time: large enough to keep reading cheap, small enough that what is read
// past the end of the value stays small.
constexpr std::size_t stream_piece_bytes = 16 * 1024;

}  // namespace detail

template <class T>
JsonResult<void> read_text(std::string_view text, T& record) {
  auto value = detail::check_whole_text(text);
  if (!value) return fail(std::move(value.error()));
  return detail::decode_checked(*value, record);
}

template <class T>
class StreamReader {
 public:
  explicit StreamReader(T& record) : record_(record) {}

  // Bytes after the end of the first value are ignored.
  void feed(std::string_view bytes) { collector_.feed(bytes); }
  // The first value is complete, or a syntax error has already been found.
  bool done() const { return collector_.done(); }
  // Bytes of the value kept for decoding: its text without the blanks around and between its tokens.
  std::size_t kept_bytes() const { return collector_.kept_bytes(); }
  // At the end of the stream: decodes the value into the record, or gives the error.
  JsonResult<void> finish() {
    auto value = collector_.finish();
    if (!value) return fail(std::move(value.error()));
    return detail::decode_checked(*value, record_);
  }

 private:
  T& record_;
  detail::ValueCollector collector_;
};

// Pulls pieces only until the first value is complete, so at most one piece past its end is read.
template <class T>
Task<JsonResult<void>> read_stream(frame::ByteSource& source, T& record) {
  StreamReader<T> reader(record);
  const auto piece = std::make_unique_for_overwrite<char[]>(detail::stream_piece_bytes);
  while (!reader.done()) {
    const std::size_t size = co_await source.read_some(piece.get(), detail::stream_piece_bytes);
    if (size == 0) break;
    reader.feed({piece.get(), size});
  }
  co_return reader.finish();
}

}  // namespace vemra::json
