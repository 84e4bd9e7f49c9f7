#include "process_stop.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "admin/readiness.hpp"
#include "frame/base/log.hpp"
#include "frame/base/output_queue.hpp"
#include "frame/base/test_setting.hpp"
#include "storage/database.hpp"
#include "storage/init_db.hpp"

namespace vemra {

namespace {

// After the drain: the I/O threads run out of work (the database's goodbyes to its server, a
// readiness check finishing), which takes milliseconds; a readiness check still waiting for a
// locked SQLite file ends within its busy time-out.
constexpr std::chrono::milliseconds checks_end_within{6000};
constexpr std::chrono::milliseconds wind_down_within{2000};

std::string signal_name(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return "signal " + std::to_string(signal);
}

[[noreturn]] void exit_with(int status, const std::string& line) {
  frame::log_line(line);
  frame::flush_output();
  ::_exit(status);
}

}  // namespace

frame::DrainTimes drain_times() {
  return {frame::test_milliseconds("VEMRA_TEST_READINESS_DELAY_MS", readiness_delay),
          frame::test_milliseconds("VEMRA_TEST_DRAIN_LIMIT_MS", drain_limit)};
}

void log_started(const std::string& port, const std::string& admin_address) {
  std::string line = "vemra-api: serving on port " + port + " (pid " + std::to_string(::getpid()) + "), ";
  line += admin_address.empty() ? "no admin port" : "admin port " + admin_address;
  frame::log_line(line);
}

void end_after_stop(frame::HttpServer& server, const frame::StopReport& report) {
  const std::string stopped = "vemra-api: stopped on " + signal_name(report.signal) + ": ";
  const std::string cut_off = std::to_string(report.left_open) + " connection(s) still open are cut off";
  switch (report.outcome) {
    case frame::StopOutcome::drained:
      // Nothing uses the database any more but, perhaps, a readiness check still waiting for it.
      if (admin::wait_for_checks(checks_end_within)) {
        storage::closeDB();
        (void)server.wind_down(wind_down_within);
      } else {
        storage::db->settle();
      }
      exit_with(0, stopped + "every request served");
    case frame::StopOutcome::drain_limit_passed:
      storage::db->settle();
      exit_with(1, stopped + "the drain limit of " + std::to_string(drain_times().limit.count()) + " ms passed; " +
                       cut_off);
    case frame::StopOutcome::second_signal:
      exit_with(1, stopped + "a second signal came; " + cut_off);
  }
  ::_exit(1);
}

}  // namespace vemra
