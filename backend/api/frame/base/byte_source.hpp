#pragma once
// A stream of bytes pulled in pieces: a request body as it arrives, or a text held in memory.
#include <cstddef>
#include <string_view>

#include "frame/base/task.hpp"

namespace vemra::frame {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes at `into`; 0 means the stream has ended (or broke off, which callers treat
  // alike). The wait for bytes holds no thread.
  virtual Task<std::size_t> read_some(char* into, std::size_t size) = 0;
};

// A text already in memory, handed out in pieces of at most `piece` bytes (tests use small pieces).
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text, std::size_t piece = 64 * 1024) : rest_(text), piece_(piece) {}
  Task<std::size_t> read_some(char* into, std::size_t size) override;

 private:
  std::string_view rest_;
  std::size_t piece_;
};

}  // namespace vemra::frame
