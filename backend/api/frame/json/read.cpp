#include "frame/json/read.hpp"

namespace vemra::json::detail {

void ValueCollector::feed(std::string_view bytes) {
  if (done()) return;
  const std::size_t taken = scanner_.scan(bytes);
  text_.append(bytes.data(), taken);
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
