#include "payments/service_url.hpp"

#include <charconv>

#include "frame/base/ascii.hpp"

namespace vemra::payments {

namespace {

// "host[:port]" into a URL's host and port; false when it is no authority.
bool parse_authority(std::string_view authority, ServiceUrl& url) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return false;
  url.port = 80;
  if (port.empty()) return true;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
  url.port = static_cast<std::uint16_t>(value);
  return true;
}

// "//authority/path" (what follows the scheme's colon) into `url`.
std::optional<ServiceUrl> from_network_path(std::string_view rest) {
  rest.remove_prefix(2);
  const std::size_t path = rest.find_first_of("/?#");
  ServiceUrl url;
  if (!parse_authority(rest.substr(0, path), url)) return std::nullopt;
  url.target = path == std::string_view::npos ? "/" : std::string(rest.substr(path));
  if (url.target[0] == '?') url.target.insert(0, "/");
  return url;
}

}  // namespace

std::string ServiceUrl::host_field() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string field = v6 ? "[" + host + "]" : host;
  if (port != 80) field.append(":").append(std::to_string(port));
  return field;
}

std::string ServiceUrl::connection_key() const { return host + " " + std::to_string(port); }

std::optional<ServiceUrl> redirect_target(const ServiceUrl& from, std::string_view location) {
  location = frame::trim_white_space(location);
  // A fragment stays with the browser; it is never sent.
  location = location.substr(0, location.find('#'));
  if (location.empty()) return std::nullopt;
  if (location.starts_with("//")) return from_network_path(location);
  const std::size_t colon = location.find(':');
  const std::size_t first_slash = location.find('/');
  const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                          (first_slash == std::string_view::npos || colon < first_slash);
  if (has_scheme) {
    if (!frame::equals_ignoring_case(location.substr(0, colon), "http")) return std::nullopt;
    const std::string_view rest = location.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    return from_network_path(rest);
  }
  ServiceUrl url = from;
  if (location.starts_with('/')) {
    url.target = std::string(location);
  } else if (location.starts_with('?')) {
    url.target = from.target.substr(0, from.target.find('?')) + std::string(location);
  } else {
    // Relative to the directory of the current path.
    const std::string path = from.target.substr(0, from.target.find('?'));
    url.target = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  return url;
}

}  // namespace vemra::payments
