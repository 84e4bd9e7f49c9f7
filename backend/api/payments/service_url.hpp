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
  std::string target;  // path and query, as they go into the request line

  // "host:port" (the port left out when it is 80), for the Host field.
  std::string host_field() const;
  // What kept connections are pooled by.
  std::string connection_key() const;
};

// Where a redirect's Location sends a request made to `from`: the reference resolved against
// `from` the way RFC 3986 resolves one (an absolute http URL, a network-path "//host/path", an
// absolute or relative path, a query alone), with its dot segments removed and its fragment
// dropped, and with whatever a request target may not hold (a blank, a non-ASCII byte, a quote, a
// backslash, a stray "%") percent-encoded. Nothing for what we will not send: a control byte (a
// tab among them), another scheme than http (https among them, as we speak no TLS), user
// information, and a host or port that is no plain name, IP address or port number.
std::optional<ServiceUrl> redirect_target(const ServiceUrl& from, std::string_view location);

}  // namespace vemra::payments
