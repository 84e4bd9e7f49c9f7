#include "frame/http/request_parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/base/ascii.hpp"
#include "frame/http/limits.hpp"

namespace vemra::frame {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bytes a field value may hold: visible ASCII, blanks and any byte of 0x80 and above.
bool is_value_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7F);
}

// Bytes of a request target: anything visible; no blank, no control, no DEL.
bool is_target_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7F;
}

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Host = uri-host [ ":" port ], where uri-host is an IP literal in brackets, an IPv4 address or a
// registered name; an empty value is valid (a target with no authority).
bool valid_host(std::string_view host) {
  std::size_t i = 0;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1))
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    i = close + 1;
  } else {
    for (; i < host.size() && host[i] != ':'; ++i) {
      const char c = host[i];
      if (c == '%') {
        if (i + 2 >= host.size() || hex_digit_value(host[i + 1]) < 0 || hex_digit_value(host[i + 2]) < 0) return false;
        i += 2;
      } else if (!is_unreserved(c) && !is_sub_delim(c)) {
        return false;
      }
    }
  }
  if (i == host.size()) return true;
  if (host[i] != ':') return false;
  return std::all_of(host.begin() + static_cast<std::ptrdiff_t>(i) + 1, host.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Calls `each` with every element of a comma-separated list, trimmed of blanks; empty elements too.
template <class Each>
void for_each_element(std::string_view list, Each each) {
  for (;;) {
    const std::size_t comma = list.find(',');
    each(trim_blanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool parse_decimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

// "scheme://authority/path?query" -> "/path?query"; other targets unchanged.
std::string_view origin_form(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return target;
  const std::string_view scheme = target.substr(0, colon);
  const bool is_scheme = ((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')) &&
                         std::all_of(scheme.begin(), scheme.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '+' || c == '-' || c == '.';
                         });
  if (!is_scheme) return target;
  const std::string_view after_authority = target.substr(colon + 3);
  const std::size_t path = after_authority.find_first_of("/?");
  return path == std::string_view::npos ? std::string_view{} : after_authority.substr(path);
}

}  // namespace

// Storage doubles up to a step and then grows by a step at a time. While it grows, the old block
// and the new one are both alive: growing by a factor would let a head cost up to three times its
// size at that moment, and leave up to twice its size held while the body is awaited.
constexpr std::size_t storage_first_bytes = 512;
constexpr std::size_t storage_step_bytes = 64 * 1024;

void RequestParser::make_room(std::size_t more) {
  const std::size_t needed = storage_.size() + more;
  const std::size_t capacity = storage_.capacity();
  if (needed <= capacity) return;
  const std::size_t grown = std::max(storage_first_bytes, capacity + std::min(capacity, storage_step_bytes));
  storage_.reserve(std::max(needed, grown));
}

void RequestParser::resize_storage(std::size_t size) {
  if (size > storage_.size()) make_room(size - storage_.size());
  storage_.resize(size);
}

void RequestParser::fail(RequestFault fault) {
  fault_ = fault;
  state_ = State::failed;
  pending_ = 0;
}

std::size_t RequestParser::parse_head(std::string_view input) {
  std::size_t taken = 0;
  while (taken < input.size() && (state_ == State::before_request || state_ == State::request_line ||
                                  state_ == State::fields)) {
    if (state_ == State::before_request) {
      // Empty lines before a request line are dropped, between pipelined requests too.
      const char c = input[taken];
      if (saw_cr_) {
        if (c != '\n') {
          fail(RequestFault::malformed);
          return taken;
        }
        saw_cr_ = false;
        ++taken;
      } else if (c == '\r') {
        saw_cr_ = true;
        ++taken;
      } else {
        state_ = State::request_line;
      }
      continue;
    }
    const std::string_view rest = input.substr(taken);
    const std::size_t lf = rest.find('\n');
    const std::size_t piece = lf == std::string_view::npos ? rest.size() : lf + 1;
    if (head_bytes_ + pending_ + piece > max_head_bytes) {
      fail(RequestFault::head_too_large);
      return taken + piece;
    }
    taken += piece;
    make_room(piece);
    storage_.insert(storage_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(piece));
    pending_ += piece;
    if (lf == std::string_view::npos) break;
    const std::size_t line_at = storage_.size() - pending_;
    head_bytes_ += pending_;
    pending_ = 0;
    // Lines end in CRLF; a bare LF or a CR elsewhere is no line end a strict peer would agree on.
    const std::string_view line = tail(line_at);
    if (line.size() < 2 || line[line.size() - 2] != '\r') {
      fail(RequestFault::malformed);
      return taken;
    }
    storage_.resize(storage_.size() - 2);
    if (!take_line(line_at)) return taken;
  }
  return taken;
}

bool RequestParser::take_line(std::size_t line_at) {
  if (state_ == State::request_line) return request_line(line_at);
  if (line_at == storage_.size()) {
    head_complete();
    return state_ != State::failed;
  }
  if (is_blank(storage_[line_at])) return continuation_line(line_at);
  return field_line(line_at);
}

// An obsolete folded continuation of the previous field: joined to its value with one blank. That
// value ends where this line begins.
bool RequestParser::continuation_line(std::size_t line_at) {
  if (last_value_at_ == no_field) {
    fail(RequestFault::malformed);
    return false;
  }
  const std::string_view more = trim_blanks(tail(line_at));
  if (!std::all_of(more.begin(), more.end(), is_value_byte)) {
    fail(RequestFault::malformed);
    return false;
  }
  if (more.empty()) {
    storage_.resize(line_at);
    return true;
  }
  std::string_view last = tail(last_value_at_);
  std::size_t old_size = 0;
  packed_fields::take_length(last, old_size);
  const std::size_t old_length_bytes = packed_fields::length_bytes(old_size);
  const std::size_t value_at = last_value_at_ + old_length_bytes;
  // The blank and the continuation go right after the value, over the line's own leading blank.
  const bool joined = old_size > 0;
  const std::size_t more_size = more.size();
  const std::size_t more_at = line_at + (joined ? 1 : 0);
  std::memmove(storage_.data() + more_at, more.data(), more_size);
  if (joined) storage_[line_at] = ' ';
  // A value grown past a length's byte moves up to make room for the longer length.
  const std::size_t new_size = old_size + (joined ? 1 : 0) + more_size;
  const std::size_t shift = packed_fields::length_bytes(new_size) - old_length_bytes;
  resize_storage(more_at + more_size + shift);
  char* bytes = storage_.data();
  if (shift > 0) std::memmove(bytes + value_at + shift, bytes + value_at, new_size);
  packed_fields::write_length(bytes + last_value_at_, new_size);
  return true;
}

bool RequestParser::request_line(std::size_t line_at) {
  // method SP request-target SP HTTP-version
  const std::string_view line = tail(line_at);
  const std::size_t first_blank = line.find(' ');
  const std::size_t second_blank = first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
  if (second_blank == std::string_view::npos) {
    fail(RequestFault::malformed);
    return false;
  }
  const std::string_view method = line.substr(0, first_blank);
  const std::string_view target = line.substr(first_blank + 1, second_blank - first_blank - 1);
  const std::string_view version = line.substr(second_blank + 1);
  const bool version_ok = version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' && version[7] <= '9';
  if (!is_token(method) || target.empty() || !std::all_of(target.begin(), target.end(), is_target_byte) || !version_ok) {
    fail(RequestFault::malformed);
    return false;
  }
  // HTTP/1.2 and later minor versions speak HTTP/1.1 to us.
  version_ = version[7] == '0' ? 10 : 11;
  // Method and target stay where they were received; the version is dropped.
  method_ = {static_cast<std::uint32_t>(line_at), static_cast<std::uint32_t>(method.size())};
  const std::size_t target_end = offset_of(target) + target.size();
  const std::string_view routed = origin_form(target);
  if (routed.empty() || routed[0] == '?') {
    // An absolute-form target with an empty path names the root. Its "/" takes the place of the
    // byte before the query, which is of the scheme and authority.
    const std::size_t query_at = target_end - routed.size();
    storage_[query_at - 1] = '/';
    target_ = {static_cast<std::uint32_t>(query_at - 1), static_cast<std::uint32_t>(routed.size() + 1)};
  } else {
    target_ = {static_cast<std::uint32_t>(offset_of(routed)), static_cast<std::uint32_t>(routed.size())};
  }
  storage_.resize(target_end);
  fields_at_ = target_end;
  state_ = State::fields;
  return true;
}

bool RequestParser::field_line(std::size_t line_at) {
  // field-name ":" OWS field-value OWS; no blank before the colon.
  const std::string_view line = tail(line_at);
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || !is_token(name)) {
    fail(RequestFault::malformed);
    return false;
  }
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), is_value_byte)) {
    fail(RequestFault::malformed);
    return false;
  }
  // Packed in place: the value first, to where it goes after the name, which never reaches back
  // over the name; then the name, then the two lengths in the gaps left for them.
  const std::size_t name_size = name.size();
  const std::size_t value_size = value.size();
  const std::size_t value_from = offset_of(value);
  const std::size_t name_at = line_at + packed_fields::length_bytes(name_size);
  const std::size_t value_length_at = name_at + name_size;
  const std::size_t value_at = value_length_at + packed_fields::length_bytes(value_size);
  const std::size_t packed_end = value_at + value_size;
  if (packed_end > storage_.size()) resize_storage(packed_end);
  char* bytes = storage_.data();
  std::memmove(bytes + value_at, bytes + value_from, value_size);
  std::memmove(bytes + name_at, bytes + line_at, name_size);
  packed_fields::write_length(bytes + line_at, name_size);
  packed_fields::write_length(bytes + value_length_at, value_size);
  storage_.resize(packed_end);
  last_value_at_ = value_length_at;
  return true;
}

void RequestParser::head_complete() {
  if (!framing_fields()) return;
  if (chunked_) state_ = State::chunk_size;
  else state_ = remaining_ > 0 ? State::body_length : State::done;
}

// Content-Length, Transfer-Encoding, Host and Connection, by the rules of HTTP/1.1 message framing,
// in one walk over the fields.
bool RequestParser::framing_fields() {
  std::size_t hosts = 0;
  bool has_length = false;
  std::uint64_t length = 0;
  bool has_coding_field = false;
  // Of the codings listed, only the last is kept: every one before it is judged as it is passed.
  std::string_view last_coding;
  bool has_coding = false;
  bool earlier_codings = false;     // any coding before the last
  bool earlier_coding_bad = false;  // one of them no token, or chunked
  auto coding_name = [](std::string_view coding) { return trim_blanks(coding.substr(0, coding.find(';'))); };
  bool bad = false;
  for (const auto& [name, value] : fields()) {
    if (equals_ignoring_case(name, "Content-Length")) {
      // Repeated values, in one field or several, must all agree.
      for_each_element(value, [&](std::string_view element) {
        std::uint64_t v = 0;
        if (!parse_decimal(element, v) || (has_length && v != length)) bad = true;
        has_length = true;
        length = v;
      });
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      has_coding_field = true;
      for_each_element(value, [&](std::string_view element) {
        if (element.empty()) return;
        if (has_coding) {
          const std::string_view coding_token = coding_name(last_coding);
          if (!is_token(coding_token) || equals_ignoring_case(coding_token, "chunked")) earlier_coding_bad = true;
          earlier_codings = true;
        }
        last_coding = element;
        has_coding = true;
      });
    } else if (equals_ignoring_case(name, "Host")) {
      ++hosts;
      if (!valid_host(value)) bad = true;
    } else if (equals_ignoring_case(name, "Connection") || equals_ignoring_case(name, "Proxy-Connection")) {
      for_each_element(value, [&](std::string_view token) {
        if (token.empty()) return;
        if (!is_token(token)) bad = true;
        if (equals_ignoring_case(token, "close")) connection_close_ = true;
        if (equals_ignoring_case(token, "keep-alive")) connection_keep_alive_ = true;
      });
    }
  }
  // Every HTTP/1.1 request names its host, once.
  if (bad || hosts > 1 || (version_ >= 11 && hosts == 0)) {
    fail(RequestFault::malformed);
    return false;
  }
  if (!has_coding_field) {
    remaining_ = has_length ? length : 0;
    return true;
  }
  // A transfer coding on HTTP/1.0, beside a length, or whose final coding is not chunked leaves
  // where the body ends in doubt: the request cannot be served.
  if (version_ < 11 || has_length || !has_coding || last_coding != coding_name(last_coding) ||
      !equals_ignoring_case(last_coding, "chunked") || earlier_coding_bad) {
    fail(RequestFault::malformed);
    return false;
  }
  // Chunked is the only coding we decode.
  if (earlier_codings) {
    fail(RequestFault::coding_not_implemented);
    return false;
  }
  chunked_ = true;
  return true;
}

bool RequestParser::take_extension_byte(char c) {
  switch (extension_) {
    case Extension::before_semicolon:  // after the size, a name or a value: the CR, or blanks and ";"
      if (c == '\r') {
        state_ = State::chunk_size_end;
        return !extension_blanks_;
      }
      extension_blanks_ = is_blank(c);
      if (c == ';') extension_ = Extension::before_name;
      return c == ';' || is_blank(c);
    case Extension::before_name:
      if (is_blank(c)) return true;
      extension_ = Extension::name;
      return is_token_char(c);
    case Extension::name:
      if (is_token_char(c)) return true;
      extension_ = Extension::after_name;
      return take_extension_byte(c);
    case Extension::after_name:
      if (c == '=') {
        extension_ = Extension::before_value;
        return true;
      }
      extension_ = Extension::before_semicolon;
      return take_extension_byte(c);
    case Extension::before_value:
      if (is_blank(c)) return true;
      if (c == '"') {
        extension_ = Extension::quoted_value;
        return true;
      }
      extension_ = Extension::token_value;
      return is_token_char(c);
    case Extension::token_value:
      if (is_token_char(c)) return true;
      extension_ = Extension::before_semicolon;
      return take_extension_byte(c);
    case Extension::quoted_value:
      if (c == '"') extension_ = Extension::before_semicolon;
      else if (c == '\\') extension_ = Extension::quoted_pair;
      else return is_value_byte(c);
      return true;
    case Extension::quoted_pair:
      extension_ = Extension::quoted_value;
      return is_value_byte(c);
  }
  return false;
}

RequestFields RequestParser::fields() const {
  return RequestFields::viewing(std::string_view(storage_.data() + fields_at_, storage_.size() - fields_at_ - pending_));
}

bool RequestParser::keep_alive() const { return version_ >= 11 ? !connection_close_ : connection_keep_alive_; }

RequestParser::BodyStep RequestParser::parse_body(std::string_view input, std::size_t max_data) {
  BodyStep step;
  if (state_ == State::body_length) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, std::min(input.size(), max_data)));
    step.data = input.substr(0, n);
    step.consumed = n;
    remaining_ -= n;
    if (remaining_ == 0) state_ = State::done;
    return step;
  }
  if (state_ >= State::chunk_size && state_ <= State::trailer_line_end) {
    step.consumed = parse_chunked(input, max_data, step.data);
  }
  return step;
}

std::size_t RequestParser::parse_chunked(std::string_view input, std::size_t max_data, std::string_view& data) {
  std::size_t i = 0;
  // Counts framing bytes against their limit: the chunk-size line, or the whole trailer section.
  auto count = [&](std::size_t limit) {
    if (++framing_bytes_ <= limit) return true;
    fail(RequestFault::malformed);
    return false;
  };
  while (i < input.size() && state_ != State::done && state_ != State::failed) {
    const char c = input[i];
    switch (state_) {
      case State::chunk_size: {
        const int digit = hex_digit_value(c);
        if (digit < 0) {
          if (!chunk_has_digits_) return fail(RequestFault::malformed), i;
          state_ = State::chunk_extension;
          continue;
        }
        if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail(RequestFault::malformed), i;
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        chunk_has_digits_ = true;
        if (!count(max_chunk_line_bytes)) return i;
        ++i;
        break;
      }
      case State::chunk_extension:
        // *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), up to the CR.
        if (!count(max_chunk_line_bytes)) return i;
        ++i;
        if (!take_extension_byte(c)) return fail(RequestFault::malformed), i;
        break;
      case State::chunk_size_end:
        if (c != '\n' || !count(max_chunk_line_bytes)) return fail(RequestFault::malformed), i;
        ++i;
        framing_bytes_ = 0;
        state_ = remaining_ == 0 ? State::trailer_line : State::chunk_data;
        break;
      case State::chunk_data: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, std::min(input.size() - i, max_data)));
        if (n == 0) return i;
        data = input.substr(i, n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::chunk_data_cr;
        return i + n;
      }
      case State::chunk_data_cr:
        if (c != '\r') return fail(RequestFault::malformed), i;
        ++i;
        state_ = State::chunk_data_lf;
        break;
      case State::chunk_data_lf:
        if (c != '\n') return fail(RequestFault::malformed), i;
        ++i;
        state_ = State::chunk_size;
        chunk_has_digits_ = false;
        extension_ = Extension::before_semicolon;
        extension_blanks_ = false;
        break;
      case State::trailer_line:
        // Trailer fields are read and dropped: a field name, a colon and a value, line by line.
        if (!count(max_trailer_bytes)) return i;
        ++i;
        if (c == '\r') {
          if (!trailer_line_empty_ && trailer_in_name_) return fail(RequestFault::malformed), i;
          state_ = State::trailer_line_end;
        } else if (trailer_line_empty_) {
          trailer_line_empty_ = false;
          trailer_in_name_ = !is_blank(c);
          if (!trailer_in_name_ && !trailer_has_field_) return fail(RequestFault::malformed), i;
          if (trailer_in_name_ && !is_token_char(c)) return fail(RequestFault::malformed), i;
        } else if (trailer_in_name_) {
          if (c == ':') trailer_in_name_ = false;
          else if (!is_token_char(c)) return fail(RequestFault::malformed), i;
        } else if (!is_value_byte(c)) {
          return fail(RequestFault::malformed), i;
        }
        break;
      case State::trailer_line_end:
        if (c != '\n' || !count(max_trailer_bytes)) return fail(RequestFault::malformed), i;
        ++i;
        if (trailer_line_empty_) {
          state_ = State::done;
          return i;
        }
        trailer_has_field_ = true;
        trailer_line_empty_ = true;
        state_ = State::trailer_line;
        break;
      default:
        return i;
    }
  }
  return i;
}

}  // namespace vemra::frame
