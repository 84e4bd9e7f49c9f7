#pragma once
// How vemra-api stops on SIGTERM or SIGINT, and the lines that say it started and stopped (log
// lines on standard error: standard output keeps its fixed lines).
//
// The stop, step by step: the listener on PORT closes at once, so that a balancer's next connection
// goes elsewhere; /readyz answers 503 from then on; every request already read is served to its
// end, and its reply says `Connection: close`. Kept-alive idle connections stay open for
// `readiness_delay`, while a balancer's check notices the 503, and are closed then. Once no
// connection is left the database closes and the process exits with status 0. Past
// `drain_limit`, or on a second signal, what is still open is cut off and the status is 1.
#include <string>

#include "frame/http/server.hpp"

namespace vemra {

// The whole stop at most. An orchestrator's grace period is 30 s by default (systemd waits 90 s),
// after which it kills the process anyway; a request here takes milliseconds, and only a payment
// service that holds its call for long keeps one waiting longer.
inline constexpr std::chrono::milliseconds drain_limit{30000};
// Long enough for a balancer that checks /readyz every second and takes a server out after two
// failed checks; at most a few seconds, so that a rolling restart stays short.
inline constexpr std::chrono::milliseconds readiness_delay{3000};

// The two above, or, for tests only, the values of VEMRA_TEST_DRAIN_LIMIT_MS and
// VEMRA_TEST_READINESS_DELAY_MS (milliseconds).
frame::DrainTimes drain_times();

// "vemra-api: serving on port 8081 (pid 4242), admin port 127.0.0.1:9100" or "..., no admin port".
void log_started(const std::string& port, const std::string& admin_address);

// Writes the stop line, closes the database when nothing uses it any more, and ends the process.
[[noreturn]] void end_after_stop(frame::HttpServer& server, const frame::StopReport& report);

}  // namespace vemra
