// libFuzzer target for the resolution of a redirect's Location. Checks what the request line and
// the connection rely on: a followed redirect gives a target that starts with "/" and holds only
// characters a request target may hold (every "%" the start of an escape, no blank, no control
// byte, nothing beyond ASCII, no fragment), and a host of plain characters that is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frame/base/ascii.hpp"
#include "payments/service_url.hpp"

namespace {

bool allowed_in_target(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(c) != std::string_view::npos;
}

bool allowed_in_host(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vemra::payments::ServiceUrl;
  const std::string_view location(reinterpret_cast<const char*>(data), size);
  const ServiceUrl from{"127.0.0.1", 5000, "/pay/step?n=1"};

  const auto url = vemra::payments::redirect_target(from, location);
  if (!url) return 0;
  const std::string& target = url->target;
  if (!target.starts_with('/')) std::abort();
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!allowed_in_target(target[i])) std::abort();
    if (target[i] == '%' && (i + 2 >= target.size() || vemra::frame::hex_digit_value(target[i + 1]) < 0 ||
                             vemra::frame::hex_digit_value(target[i + 2]) < 0))
      std::abort();
  }
  if (url->host.empty() || url->port == 0) std::abort();
  for (char c : url->host)
    if (!allowed_in_host(c)) std::abort();
  return 0;
}
