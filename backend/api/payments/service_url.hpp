#pragma once
// The address a call goes to: the service's own, or where a redirect sends it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemra::payments {

struct ServiceUrl {
  std::string host;  // a name, an IPv4 address or an IPv6 address without its brackets
  std::uint16_t port = 80;
  std::string target;  // path and query

  // "host:port" (the port left out when it is 80), for the Host field.
  std::string host_field() const;
  // What kept connections are pooled by.
  std::string connection_key() const;
};

// Where a redirect's Location sends a request made to `from`: an absolute http URL, a path on the
// same host ("/next"), a path relative to the current one, or a scheme-relative "//host/path".
// Nothing for other schemes (https among them) and for what is no URL.
std::optional<ServiceUrl> redirect_target(const ServiceUrl& from, std::string_view location);

}  // namespace vemra::payments
