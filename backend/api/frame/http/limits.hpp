#pragma once
// Limits and fixed replies of the HTTP exchange, shared by the server and its in-memory twin.
#include <cstddef>
#include <string>
#include <string_view>

namespace vemra::frame {

// Request line and header fields, plus slack.
inline constexpr std::size_t max_head_bytes = 1048576 + 4096;
// A chunk-size line: the size in hexadecimal, its extensions and its CRLF. Sizes take a few digits
// and no client of ours sends extensions; 4 KiB leaves room for any that a proxy might add.
inline constexpr std::size_t max_chunk_line_bytes = 4096;
// The trailer section of a chunked body: its field lines and the final CRLF. Trailers are fields
// like those of the head, so the head's limit serves.
inline constexpr std::size_t max_trailer_bytes = max_head_bytes;
// A body the handler left unread is skipped up to this much; past it the connection is closed.
inline constexpr std::size_t max_skipped_body_bytes = 256 * 1024;
// Read size for body pieces the handler asks for and for skipping.
inline constexpr std::size_t body_piece_bytes = 16 * 1024;

inline constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";

// Replies the server gives on its own before the connection ends: status line and body.
struct FixedReply {
  std::string_view status_line;
  std::string_view body;
};
inline constexpr FixedReply too_large_reply{"HTTP/1.1 431 Request Header Fields Too Large",
                                            "431 Request Header Fields Too Large"};
inline constexpr FixedReply bad_request_reply{"HTTP/1.1 400 Bad Request", "400 Bad Request"};
inline constexpr FixedReply not_implemented_reply{"HTTP/1.1 501 Not Implemented", "501 Not Implemented"};

// The status of its status line ("HTTP/1.1 431 ...").
constexpr int fixed_reply_status(const FixedReply& reply) {
  const std::string_view code = reply.status_line.substr(9, 3);
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// The reply's bytes, with its type, the current Date and Connection: close.
std::string fixed_reply_bytes(const FixedReply& reply);

}  // namespace vemra::frame
