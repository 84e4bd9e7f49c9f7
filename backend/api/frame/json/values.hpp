#pragma once
// Pieces of decoding a JSON text that the scanner has already accepted: the cursor, skipping a value, strings,
// keys and numbers. Because the syntax is known to be valid, none of these checks it again.
#include <cstdint>
#include <string>
#include <string_view>

namespace vemra::json::detail {

struct Cursor {
  const char* at;
  const char* end;

  void skip_blanks() {
    while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
  }
  char peek() const { return *at; }
  void advance() { ++at; }
};

// Skips one value of any kind and depth, by counting brackets rather than by recursion.
void skip_value(Cursor& in);
// Reads the string at the cursor (at its opening quote) into `out`, decoding escapes and replacing each byte of
// invalid UTF-8 and each unpaired escaped surrogate with U+FFFD.
void read_string(Cursor& in, std::string& out);
// Reads a key: a view of the text itself when it needs no decoding, else of `scratch`, which it then holds.
std::string_view read_key(Cursor& in, std::string& scratch);
// Takes the number token at the cursor.
std::string_view take_number(Cursor& in);

// Number decoding; each gives nullptr and stores the value, or gives the reason and leaves `out` unchanged.
const char* parse_integer(std::string_view token, std::int64_t& out);
const char* parse_float(std::string_view token, double& out);

// Whether an object key equals a declared (lower-case ASCII) key when letter case is disregarded, by Unicode
// simple case folding. Besides ASCII letters, only U+017F (folds to s) and U+212A (folds to k) fold onto ASCII,
// so a key holding any other non-ASCII character cannot match an ASCII key.
bool equal_folded(std::string_view object_key, std::string_view declared_key);

}  // namespace vemra::json::detail
