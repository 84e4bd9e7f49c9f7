#pragma once
#include <cstddef>
#include <string_view>

namespace vemra::frame {

// A stream of bytes that is pulled in pieces: a request body as it arrives, or a text held in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes at `into`; 0 means the stream has ended (or broke, which callers treat alike).
  virtual std::size_t read_some(char* into, std::size_t size) = 0;
};

// A text already in memory, handed out in pieces of at most `piece` bytes (tests use small pieces).
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text, std::size_t piece = 64 * 1024) : rest_(text), piece_(piece) {}
  std::size_t read_some(char* into, std::size_t size) override;

 private:
  std::string_view rest_;
  std::size_t piece_;
};

}  // namespace vemra::frame
