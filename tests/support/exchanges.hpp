#pragma once
// Requests on fresh connections, for tests that send many: one with its reply always a value, and
// several in flight at once for faults that make every request wait (a lock held elsewhere, a hung
// peer), so that the waits overlap instead of adding up.
#include <chrono>
#include <string>
#include <vector>

#include "support/raw_http.hpp"

namespace vemra::testing {

// One request on a fresh connection; a reply with status 0 when none came within the time.
RawReply ask(int port, const std::string& request, std::chrono::milliseconds within = std::chrono::seconds(30));

// Sends every request at once and gives their replies in the same order (status 0: none within the time).
std::vector<RawReply> exchange_concurrently(int port, const std::vector<std::string>& requests,
                                                           std::chrono::milliseconds within);

}  // namespace vemra::testing
