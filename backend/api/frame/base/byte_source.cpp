/*
 * Serves a text from memory by copying from the front of a view that shrinks with each read.
 */
#include "frame/base/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace vemra::frame {

Task<std::size_t> TextSource::read_some(char* into, std::size_t size) {
  const std::size_t n = std::min({size, piece_, rest_.size()});
  if (n > 0) std::memcpy(into, rest_.data(), n);
  rest_.remove_prefix(n);
  co_return n;
}

}  // namespace vemra::frame
