#pragma once
// Whether this process should be sent requests: it is not stopping, and its database answers a
// trivial statement in time. What a balancer's check asks on the admin port.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "frame/base/task.hpp"

namespace vemra::admin {

// How long the database has to answer. A balancer checks every second or two and gives its check
// about as long; a database that needs longer for a trivial statement serves no request in time
// either (SQLite waits out another process's lock for up to 5 s).
inline constexpr std::chrono::milliseconds readiness_answer_limit{1000};

// Checks still waiting for the database at once, at most: a database that no longer answers must
// not gather a pile of them, one per balancer check.
inline constexpr int max_checks_waiting = 4;

// None when ready; otherwise the one-line reason. Runs on an I/O thread of the server.
Task<std::optional<std::string>> not_ready_reason(const std::function<bool()>& draining);

// Waits up to `within` until no check is still waiting for the database, before it is closed.
// False when one still is.
bool wait_for_checks(std::chrono::milliseconds within);

}  // namespace vemra::admin
