#include "payments/gzip_decoder.hpp"

#include <zlib.h>

namespace vemra::payments {

struct GzipDecoder::Stream {
  z_stream z{};
  bool ready = false;
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
};

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {
  // 16 + MAX_WBITS: gzip framing only, no raw or zlib streams.
  stream_->ready = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
  broken_ = !stream_->ready;
}

GzipDecoder::~GzipDecoder() = default;

bool GzipDecoder::feed(std::string_view input, const std::function<bool(std::string_view)>& out) {
  if (broken_) return false;
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  char buffer[16 * 1024];
  // Output may still be pending when the buffer filled up, even after all input was taken.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = sizeof buffer - z.avail_out;
    if (produced > 0 && !out(std::string_view(buffer, produced))) return false;
    if (rc == Z_STREAM_END) {
      // Several gzip members in a row decode as one stream.
      if (inflateReset(&z) != Z_OK) return broken_ = true, false;
      continue;
    }
    if (rc == Z_BUF_ERROR && produced == 0) break;  // needs more input than this piece holds
    if (rc != Z_OK) {
      broken_ = true;
      return false;
    }
  } while (z.avail_in > 0 || z.avail_out == 0);
  return true;
}

}  // namespace vemra::payments
