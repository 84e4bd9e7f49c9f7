#include "payments/service_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "frame/base/ascii.hpp"

namespace vemra::payments {

namespace {

constexpr std::uint16_t http_default_port = 80;

// The pieces of a URI reference (RFC 3986 section 3), the fragment already gone.
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// What a path segment holds as it is (pchar, less the percent-escapes that are judged apart).
bool is_path_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return false;
  for (char c : text)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Splits a reference the way RFC 3986 appendix B does. A colon before the first slash or question
// mark ends a scheme; one that cannot be a scheme's makes no reference at all (a relative path's
// first segment may not hold a colon).
std::optional<Reference> split(std::string_view text) {
  Reference r;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon < text.find_first_of("/?")) {
    if (!is_scheme(text.substr(0, colon))) return std::nullopt;
    r.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t end = text.find_first_of("/?");
    r.authority = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  const std::size_t question = text.find('?');
  r.path = text.substr(0, question);
  if (question != std::string_view::npos) r.query = text.substr(question + 1);
  return r;
}

// "host[:port]" of an http URL into `url`. No user information (RFC 9110 section 4.2.4 has a
// recipient treat it as an error), and a host we can connect to as written: a name of letters,
// digits, "-", ".", "_" and "~", or an IP address, IPv6 in brackets. Escapes, sub-delimiters and
// non-ASCII bytes make names no resolver knows, and an empty host is invalid for http.
bool parse_authority(std::string_view authority, ServiceUrl& url) {
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    in6_addr address;
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return false;
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : host)
      if (!is_unreserved(c)) return false;
  }
  if (host.empty()) return false;
  url.host.clear();
  for (char c : host) url.host.push_back(frame::ascii_lower(c));
  url.port = http_default_port;
  // An empty port is the scheme's default (RFC 3986 section 3.2.3).
  if (port.empty()) return true;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
  url.port = static_cast<std::uint16_t>(value);
  return true;
}

// RFC 3986 section 5.2.4: "." and ".." segments go, ".." taking the segment before it along.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t next = input.find('/', 1);
      output.append(input.substr(0, next));
      input.remove_prefix(next == std::string_view::npos ? input.size() : next);
    }
  }
  return output;
}

// RFC 3986 section 5.2.3: a relative path goes after the last slash of the base's path.
std::string merge(std::string_view base_path, std::string_view relative) {
  std::string merged(base_path.substr(0, base_path.rfind('/') + 1));
  if (merged.empty()) merged.push_back('/');
  merged.append(relative);
  return merged;
}

// The text with every byte that may not stand in it percent-encoded: a request target holds no
// blank (RFC 9112 section 3.2) and URI text no byte beyond ASCII. A well-formed escape stays as it
// is, a "%" that starts none is itself escaped.
template <class Allowed>
void append_encoded(std::string& out, std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escape = c == '%' && i + 2 < text.size() && frame::hex_digit_value(text[i + 1]) >= 0 &&
                        frame::hex_digit_value(text[i + 2]) >= 0;
    if (allowed(c) || escape) {
      out.push_back(c);
    } else {
      frame::append_percent_escape(out, c);
    }
  }
}

std::string request_target(std::string_view path, std::optional<std::string_view> query) {
  std::string target;
  // A request to an empty path asks for "/" (RFC 9112 section 3.2.1).
  if (path.empty()) target.push_back('/');
  append_encoded(target, path, [](char c) { return is_path_char(c) || c == '/'; });
  if (query) {
    target.push_back('?');
    append_encoded(target, *query, [](char c) { return is_path_char(c) || c == '/' || c == '?'; });
  }
  return target;
}

}  // namespace

std::string ServiceUrl::host_field() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string field = v6 ? "[" + host + "]" : host;
  if (port != http_default_port) field.append(":").append(std::to_string(port));
  return field;
}

std::string ServiceUrl::connection_key() const { return host + " " + std::to_string(port); }

std::optional<ServiceUrl> redirect_target(const ServiceUrl& from, std::string_view location) {
  // The blanks around a field value are no part of it.
  location = frame::trim_blanks(location);
  for (char c : location)
    if (is_control(c)) return std::nullopt;
  // A fragment stays with whoever reads the page; it is never sent (RFC 9110 section 7.1).
  location = location.substr(0, location.find('#'));
  const auto reference = split(location);
  if (!reference) return std::nullopt;
  if (reference->scheme && !frame::equals_ignoring_case(*reference->scheme, "http")) return std::nullopt;
  // "http:path" without an authority names no host.
  if (reference->scheme && !reference->authority) return std::nullopt;

  // RFC 3986 section 5.2.2, strict: the reference's own parts from the first one it has on.
  ServiceUrl url = from;
  const std::string_view base_path = std::string_view(from.target).substr(0, from.target.find('?'));
  std::optional<std::string_view> base_query;
  if (const std::size_t q = from.target.find('?'); q != std::string::npos)
    base_query = std::string_view(from.target).substr(q + 1);
  if (reference->authority) {
    if (!parse_authority(*reference->authority, url)) return std::nullopt;
    url.target = request_target(remove_dot_segments(reference->path), reference->query);
  } else if (reference->path.empty()) {
    url.target = request_target(base_path, reference->query ? reference->query : base_query);
  } else if (reference->path.starts_with('/')) {
    url.target = request_target(remove_dot_segments(reference->path), reference->query);
  } else {
    url.target = request_target(remove_dot_segments(merge(base_path, reference->path)), reference->query);
  }
  return url;
}

}  // namespace vemra::payments
