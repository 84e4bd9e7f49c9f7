#pragma once
// Incremental gzip decoding of a reply body as it arrives.
#include <functional>
#include <memory>
#include <string_view>

namespace vemra::payments {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `input` and hands the plain bytes to `out` piece by piece; `out` returns false to stop
  // early. False when the input is not gzip, or `out` stopped.
  bool feed(std::string_view input, const std::function<bool(std::string_view)>& out);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool broken_ = false;
};

}  // namespace vemra::payments
