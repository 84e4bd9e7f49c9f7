#include "frame/http/request_parser.hpp"

#include <algorithm>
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

RequestParser::Span RequestParser::keep(std::string_view text) {
  Span span{static_cast<std::uint32_t>(storage_.size()), static_cast<std::uint32_t>(text.size())};
  storage_.append(text);
  return span;
}

void RequestParser::fail(RequestFault fault) {
  fault_ = fault;
  state_ = State::failed;
  line_.clear();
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
    if (head_bytes_ + line_.size() + piece > max_head_bytes) {
      fail(RequestFault::head_too_large);
      return taken + piece;
    }
    taken += piece;
    if (lf == std::string_view::npos) {
      line_.append(rest);
      break;
    }
    std::string_view line = rest.substr(0, piece);
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    head_bytes_ += line.size();
    // Lines end in CRLF; a bare LF or a CR elsewhere is no line end a strict peer would agree on.
    const bool ends_in_crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
    const bool taken_whole = ends_in_crlf && take_line(line.substr(0, line.size() - 2));
    line_.clear();
    if (!ends_in_crlf) fail(RequestFault::malformed);
    if (!taken_whole) return taken;
  }
  return taken;
}

bool RequestParser::take_line(std::string_view line) {
  if (state_ == State::request_line) return request_line(line);
  if (line.empty()) {
    head_complete();
    return state_ != State::failed;
  }
  if (is_blank(line[0])) {
    // An obsolete folded continuation of the previous field: joined to it with one blank.
    if (fields_.empty()) {
      fail(RequestFault::malformed);
      return false;
    }
    const std::string_view more = trim_blanks(line);
    if (!std::all_of(more.begin(), more.end(), is_value_byte)) {
      fail(RequestFault::malformed);
      return false;
    }
    if (more.empty()) return true;
    Span& value = fields_.back().second;
    if (value.size > 0) storage_.push_back(' ');
    storage_.append(more);
    value.size = static_cast<std::uint32_t>(storage_.size() - value.offset);
    return true;
  }
  return field_line(line);
}

bool RequestParser::request_line(std::string_view line) {
  // method SP request-target SP HTTP-version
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
  storage_.reserve(256);
  method_ = keep(method);
  const std::string_view routed = origin_form(target);
  if (routed.empty() || routed[0] == '?') {
    // An absolute-form target with an empty path names the root.
    target_ = keep("/");
    storage_.append(routed);
    target_.size = static_cast<std::uint32_t>(1 + routed.size());
  } else {
    target_ = keep(routed);
  }
  state_ = State::fields;
  return true;
}

bool RequestParser::field_line(std::string_view line) {
  // field-name ":" OWS field-value OWS; no blank before the colon.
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
  const Span kept_name = keep(name);
  fields_.emplace_back(kept_name, keep(value));
  return true;
}

void RequestParser::head_complete() {
  if (!framing_fields()) return;
  if (chunked_) state_ = State::chunk_size;
  else state_ = remaining_ > 0 ? State::body_length : State::done;
}

// Content-Length, Transfer-Encoding, Host and Connection, by the rules of HTTP/1.1 message framing.
bool RequestParser::framing_fields() {
  std::size_t hosts = 0;
  bool has_length = false;
  std::uint64_t length = 0;
  bool has_coding_field = false;
  std::vector<std::string_view> codings;
  bool bad = false;
  for (const auto& [name_span, value_span] : fields_) {
    const std::string_view name = view(name_span);
    const std::string_view value = view(value_span);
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
        if (!element.empty()) codings.push_back(element);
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
  auto coding_name = [](std::string_view coding) { return trim_blanks(coding.substr(0, coding.find(';'))); };
  if (version_ < 11 || has_length || codings.empty() || codings.back() != coding_name(codings.back()) ||
      !equals_ignoring_case(codings.back(), "chunked")) {
    fail(RequestFault::malformed);
    return false;
  }
  codings.pop_back();
  for (std::string_view coding : codings) {
    const std::string_view coding_token = coding_name(coding);
    if (!is_token(coding_token) || equals_ignoring_case(coding_token, "chunked")) {
      fail(RequestFault::malformed);
      return false;
    }
  }
  // Chunked is the only coding we decode.
  if (!codings.empty()) {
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
  RequestFields fields;
  fields.reserve(fields_.size());
  for (const auto& [name, value] : fields_) fields.add(view(name), view(value));
  return fields;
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
