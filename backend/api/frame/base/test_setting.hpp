#pragma once
// A time the tests shorten through the environment (VEMRA_TEST_..._MS): never a setting of the
// system, so a value that is missing, empty or no whole number of milliseconds leaves the time as
// it is.
#include <chrono>

namespace vemra::frame {

std::chrono::milliseconds test_milliseconds(const char* name, std::chrono::milliseconds otherwise);

}  // namespace vemra::frame
