/*
 * Writes and reads header fields as length-prefixed names and values in one string. append_field
 * sizes the string once and fills it through write_length; take_field reads it back with
 * take_length, moving the caller's view past each part.
 */
#include "frame/exchange/packed_fields.hpp"

#include <algorithm>

namespace vemra::frame::packed_fields {

namespace {

constexpr unsigned length_bits_per_byte = 7;
constexpr unsigned char more_follows = 0x80;
constexpr unsigned char length_bits = 0x7F;

}  // namespace

// Length 300 is stored as 0xAC 0x02: 44 with the high bit set, then 2, read back as 44 + (2 << 7).
bool take_length(std::string_view& packed, std::size_t& length) {
  length = 0;
  // The shift stays below the width of size_t, so a longer run of continuation bytes ends in
  // failure.
  for (unsigned shift = 0; !packed.empty() && shift < 8 * sizeof length; shift += length_bits_per_byte) {
    const auto b = static_cast<unsigned char>(packed.front());
    packed.remove_prefix(1);
    length |= static_cast<std::size_t>(b & length_bits) << shift;
    // Compared with what is left after the length bytes, so take_field can cut that many without
    // passing the end.
    if ((b & more_follows) == 0) return length <= packed.size();
  }
  return false;
}

std::size_t length_bytes(std::size_t length) {
  std::size_t bytes = 1;
  for (; length > length_bits; length >>= length_bits_per_byte) ++bytes;
  return bytes;
}

char* write_length(char* out, std::size_t length) {
  for (; length > length_bits; length >>= length_bits_per_byte)
    *out++ = static_cast<char>((length & length_bits) | more_follows);
  *out++ = static_cast<char>(length);
  return out;
}

void append_field(std::string& packed, std::string_view name, std::string_view value) {
  const std::size_t at = packed.size();
  // The resize may move the string's storage, so name and value must not point into it.
  packed.resize(at + length_bytes(name.size()) + name.size() + length_bytes(value.size()) + value.size());
  char* out = write_length(packed.data() + at, name.size());
  out = std::copy(name.begin(), name.end(), out);
  out = write_length(out, value.size());
  std::copy(value.begin(), value.end(), out);
}

bool take_field(std::string_view& packed, std::string_view& name, std::string_view& value) {
  std::size_t length = 0;
  if (!take_length(packed, length)) return false;
  name = packed.substr(0, length);
  packed.remove_prefix(length);
  if (!take_length(packed, length)) return false;
  value = packed.substr(0, length);
  packed.remove_prefix(length);
  return true;
}

}  // namespace vemra::frame::packed_fields
