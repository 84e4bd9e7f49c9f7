/*
 * Each reply here sets its fields before the status, because write_status locks them, and writes
 * the body last.
 */
#include "frame/exchange/replies.hpp"

#include <string>


namespace vemra::frame {

void error_reply(ReplyWriter& w, std::string_view message, int status) {
  // A length set earlier for another body would not match this message.
  w.headers().remove("Content-Length");
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.write_status(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void text_reply(ReplyWriter& w, std::string_view body) {
  w.headers().set("Content-Type", "text/plain");
  w.write_status(200);
  w.write(body);
}

void untyped_reply(ReplyWriter& w, int status, std::string_view body) {
  w.write_status(status);
  w.write(body);
}

// Letter case counts in the comparison; on false the error reply is already written, so the caller
// only has to return.
bool method_check(ReplyWriter& w, const Request& r, std::string_view required) {
  if (r.method() == required) return true;
  error_reply(w, "Метод не поддерживается", 405);
  return false;
}

}  // namespace vemra::frame
