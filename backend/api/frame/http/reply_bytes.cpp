/*
 * Turns a finished reply into HTTP/1.1 bytes, with the length, date and connection fields computed
 * here rather than taken from the handler. The head is built from the writer's status, fields and
 * body size, and the body is appended only when status and request method allow it. Fixed replies
 * take a shorter path that needs no writer. Nothing is kept between calls.
 */
#include "frame/http/reply_bytes.hpp"

#include <ostream>
#include <boost/beast/http/status.hpp>

#include "frame/base/ascii.hpp"
#include "frame/base/http_date.hpp"
#include "frame/http/limits.hpp"

namespace vemra::frame {

namespace {

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Field values reach the wire on one line whatever a handler put in them.
void append_field_value(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

// No Content-Length is sent: the closing connection marks the end of the body, so the caller must
// close after writing.
std::string fixed_reply_bytes(const FixedReply& reply) {
  std::string bytes(reply.status_line);
  bytes.append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ").append(current_http_date());
  bytes.append("\r\nConnection: close\r\n\r\n").append(reply.body);
  return bytes;
}

std::string_view sniffed_content_type(std::string_view body) {
  const std::size_t examined = body.size() < 512 ? body.size() : 512;
  for (std::size_t i = 0; i < examined; ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    // Tab, LF, CR, form feed and ESC count as text, and so do bytes from 0x80 up, so UTF-8 passes.
    // A zero byte makes the body binary.
    const bool control = b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1B;
    if (control) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool reply_carries_body(const ReplyWriter& w, const Framing& framing) {
  return status_has_body(w.status()) && !framing.head_request;
}

std::string reply_bytes(const ReplyWriter& w, const Framing& framing) {
  std::string out = reply_head(w, framing);
  if (reply_carries_body(w, framing)) out.append(w.body());
  return out;
}

std::string reply_head(const ReplyWriter& w, const Framing& framing) {
  const int status = w.status();
  const std::string_view body = w.body();
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
  out.append("\r\n");

  bool has_type = false;
  for (const auto& [name, value] : w.headers().items()) {
    // These are skipped in any letter case, because a handler's copy could contradict or repeat
    // the ones written below.
    if (equals_ignoring_case(name, "Content-Length") || equals_ignoring_case(name, "Connection") ||
        equals_ignoring_case(name, "Date") || equals_ignoring_case(name, "Transfer-Encoding"))
      continue;
    if (equals_ignoring_case(name, "Content-Type")) has_type = true;
    out.append(name).append(": ");
    append_field_value(out, value);
    out.append("\r\n");
  }
  // Judged by status alone, so a HEAD reply still states the length of the body it leaves out.
  const bool with_body = status_has_body(status);
  if (!has_type && with_body && !body.empty()) {
    out.append("Content-Type: ").append(sniffed_content_type(body)).append("\r\n");
  }
  out.append("Date: ").append(current_http_date()).append("\r\n");
  if (with_body) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // Only a departure from the version's default is spelled out: 1.1 persists unless told
  // otherwise, 1.0 closes.
  if (!framing.keep_alive && framing.request_version >= 11) out.append("Connection: close\r\n");
  if (framing.keep_alive && framing.request_version < 11) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace vemra::frame
