#pragma once
// What the JSON readers and writers give back: nothing or a value, else an error whose text is for logs only.
#include <string>

#include "frame/base/result.hpp"

namespace vemra::json {

struct Error {
  std::string message;
};

template <class T>
using JsonResult = Result<T, Error>;

}  // namespace vemra::json
