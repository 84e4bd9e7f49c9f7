#pragma once
// The one form in which a request's header fields are kept: for each field, in the order
// received, the length of its name, its name, the length of its value and its value. A length
// takes 7 bits a byte, low bits first, the high bit of a byte saying that another follows: one
// byte below 128, two below 16,384, three below 2 MiB. So a field takes no more room than its line
// did on the wire (name, colon, value, CRLF), but for a byte or two when its name or value is
// long, and a head of 262,000 fields "a:" keeps 3 of every 4 bytes it took: the head's limit then
// bounds what a connection holds.
#include <cstddef>
#include <string>
#include <string_view>

namespace vemra::frame::packed_fields {

// Bytes that `write_length` takes for `length`.
std::size_t length_bytes(std::size_t length);
// Writes `length` at `out`, `length_bytes(length)` bytes; gives the byte after it.
char* write_length(char* out, std::size_t length);

// Takes a length off the front of `packed`. False for one that runs past the end of `packed`.
bool take_length(std::string_view& packed, std::size_t& length);

void append_field(std::string& packed, std::string_view name, std::string_view value);

// Takes the first field off `packed`. False at the end, and for text that is not in this form.
bool take_field(std::string_view& packed, std::string_view& name, std::string_view& value);

}  // namespace vemra::frame::packed_fields
