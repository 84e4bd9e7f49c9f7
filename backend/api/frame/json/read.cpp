#include "frame/json/read.hpp"

namespace vemra::json::detail {

void ValueCollector::feed(std::string_view bytes) {
  if (done()) return;
  const std::size_t taken = scanner_.scan(bytes);
  // Blanks outside strings carry nothing the decoder needs: only the value's other bytes are kept,
  // so a body padded with blanks costs no memory. The scanner has checked the syntax of what it took.
  for (const char c : bytes.substr(0, taken)) {
    if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string_ = true;
    }
    text_.push_back(c);
  }
}

JsonResult<std::string_view> ValueCollector::finish() {
  scanner_.finish();
  if (scanner_.status() == Scanner::Status::failed) return fail(Error{scanner_.error()});
  return std::string_view(text_);
}

JsonResult<std::string_view> check_whole_text(std::string_view text) {
  Scanner scanner;
  const std::size_t taken = scanner.scan(text);
  scanner.finish();
  if (scanner.status() == Scanner::Status::failed) return fail(Error{scanner.error()});
  for (std::size_t i = taken; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return fail(Error{"unexpected data after the value at byte " + std::to_string(i)});
  }
  return text.substr(0, taken);
}

}  // namespace vemra::json::detail
