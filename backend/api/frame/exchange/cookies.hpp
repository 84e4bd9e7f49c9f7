#pragma once
// Request cookies, read afresh from the Cookie header fields on every lookup.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/text_forms.hpp"

namespace vemra::frame {

class RequestFields;

struct Cookie {
  std::string name;
  std::string value;  // one pair of surrounding double quotes already removed
  bool quoted = false;

  // name=value, the value in double quotes when it was quoted or holds a blank or a comma.
  std::string printed() const;
};

// A cookie operand of console lines prints in its printed form.
inline Operand operand(const Cookie& cookie) { return {cookie.printed(), false}; }

// The first cookie of exactly that name that survives the parsing rules.
std::optional<Cookie> find_cookie(const RequestFields& fields, std::string_view name);
// Every cookie that survives the parsing rules, in request order.
std::vector<Cookie> list_cookies(const RequestFields& fields);

}  // namespace vemra::frame
