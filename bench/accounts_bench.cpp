// Logins per second through loginHandler with 64 concurrent clients, with the peak resident memory of
// that burst, and the user listing at 100 and at 10,000 accounts (requests and bytes per second).
// All in-process against a database file on disk; each phase runs for a bounded time.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/password_hash.hpp"
#include "accounts/registration.hpp"
#include "accounts/users_listing.hpp"
#include "bench_database.hpp"
#include "frame/base/byte_source.hpp"
#include "frame/exchange/exchange.hpp"
#include "storage/database.hpp"
#include "storage/sqlite/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// This is both the number of login threads and the number of accounts main registers, so client i
// always finds its own account.
constexpr int login_clients = 64;
constexpr int listing_clients[] = {1, 8};
constexpr int listing_sizes[] = {100, 10000};
constexpr double default_seconds = 3;  // per phase; override with the first argument
constexpr double max_seconds = 60;

std::string email_of(int i) { return "user" + std::to_string(i) + "@shop.ru"; }
std::string body_of(int i) { return R"({"email":")" + email_of(i) + R"(","password":"pass-)" + std::to_string(i) + "\"}"; }

// Runs one request to its end on the calling thread and gives its status. The body size is
// reported only to a caller that passes body_bytes.
int call(const vemra::frame::Handler& handler, const char* method, const std::string& body,
         std::size_t* body_bytes = nullptr) {
  vemra::frame::TextSource source(body);
  vemra::frame::Request request(method, "/api", 11, vemra::frame::RequestFields{}, source);
  const vemra::frame::ReplyWriter reply = vemra::bench::run_handler(handler, request);
  if (body_bytes) *body_bytes = reply.body().size();
  return reply.status();
}

// Kernel figures of this process, in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string word; status >> word;) {
    // The kernel writes a colon straight after the field name, so "VmRSS" is matched as the word
    // "VmRSS:" and the next word is its number.
    if (word == field + ":") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  // Reached when the file cannot be read or has no such field; a real figure is never negative.
  return -1;
}

// Starts a fresh peak (VmHWM) from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

Clock::time_point deadline(double seconds) {
  // A duration in fractional seconds does not convert implicitly to the clock's own ticks, hence
  // the explicit cast.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Figures {
  std::uint64_t ok = 0, failed = 0, bytes = 0;
  double elapsed = 0;
};

Figures login_burst(double seconds) {
  std::atomic<std::uint64_t> ok{0}, failed{0};
  const auto started = Clock::now();
  const auto until = deadline(seconds);
  {
    // The jthreads join when this block closes, so the counters are final when they are read
    // below, and they outlive the threads that refer to them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < login_clients; ++i) {
      // The index is captured by value, since the loop changes i while the threads are starting.
      threads.emplace_back([&, i] {
        const std::string body = body_of(i);
        while (Clock::now() < until) (call(vemra::accounts::loginHandler, "POST", body) == 200 ? ok : failed)++;
      });
    }
  }
  // Requests begun just before the deadline run to their end, so the rate is taken over the
  // measured time and not over the seconds asked for.
  return {ok, failed, 0, std::chrono::duration<double>(Clock::now() - started).count()};
}

Figures listing_run(int clients, double seconds) {
  std::atomic<std::uint64_t> ok{0}, failed{0}, bytes{0};
  const auto started = Clock::now();
  const auto until = deadline(seconds);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        while (Clock::now() < until) {
          std::size_t size = 0;
          if (call(vemra::accounts::getUsersHandler, "GET", "", &size) == 200) {
            ++ok;
            // Only successful replies add their bytes, which keeps the average reply size in main
            // free of error bodies.
            bytes += size;
          } else {
            ++failed;
          }
        }
      });
    }
  }
  return {ok, failed, bytes, std::chrono::duration<double>(Clock::now() - started).count()};
}

// Brings `users` up to `count` rows; the added rows hold a real hash text, as registered rows do.
bool fill_users(int count, const std::string& stored) {
  std::vector<std::string> emails;
  // With room reserved for all the strings, emplace_back never reallocates, so references into the
  // vector hold through the loop. The vector also outlives the wait for the write.
  emails.reserve(static_cast<std::size_t>(count));
  vemra::storage::WriteUnit unit;
  for (int i = 0; i < count; ++i) {
    const std::string& email = emails.emplace_back(email_of(i));
    // Emails are numbered as for the login accounts, so rows already there are skipped where email
    // is unique: after 64 registrations, filling to 100 adds 36 rows.
    unit.push_back({"INSERT OR IGNORE INTO users (email, password) VALUES (?, ?)", vemra::storage::params(email, stored)});
  }
  return vemra::wait_for(vemra::storage::db->write(std::move(unit))).ok();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and becomes 0.1 s; 100 becomes 60 s.
  const double seconds = std::clamp(argc > 1 ? std::atof(argv[1]) : default_seconds, 0.1, max_seconds);

  int exit_status = 0;
  {
    const vemra::bench::BenchDatabase database("accounts");
    if (!database.ready()) return 1;
    // Request log lines and console lines go to /dev/null, the figures to standard output.
    const int report = vemra::bench::silence_handler_output(/*log_lines_too=*/true);
    // Standard output now leads to /dev/null, so the figures are written straight to the saved
    // descriptor.
    auto print = [&](const char* format, auto... values) {
      char line[512];
      const int size = std::snprintf(line, sizeof line, format, values...);
      (void)::write(report, line, static_cast<std::size_t>(size));
    };

    // One registered account per login client.
    for (int i = 0; i < login_clients; ++i) {
      if (call(vemra::accounts::registerHandler, "POST", body_of(i)) != 201) exit_status = 1;
    }

    // The order matters: the resident size is read first, then the peak is reset so that
    // registration does not count, and the peak is read right after the burst, before the listings
    // can raise it.
    const long rss_before = status_kib("VmRSS");
    reset_peak_rss();
    const Figures logins = login_burst(seconds);
    const long peak = status_kib("VmHWM");
    print("login: %d clients, %u hash slots, %.2f s, %llu logins (%llu failed), %.1f logins/s; "
          "resident before %ld KiB, peak during the burst %ld KiB (%.0f MiB)\n",
          login_clients, static_cast<unsigned>(vemra::accounts::hash_slot_count()), logins.elapsed,
          static_cast<unsigned long long>(logins.ok), static_cast<unsigned long long>(logins.failed),
          static_cast<double>(logins.ok) / logins.elapsed, rss_before, peak, static_cast<double>(peak) / 1024);
    if (logins.failed != 0) exit_status = 1;

    // One hash serves all filler rows, which spares a password hashing for each of up to 10,000
    // accounts. A failure shows up as an empty result in the loop below.
    const auto stored = vemra::accounts::hash_password("filler");
    // The sizes must ascend, because fill_users only adds rows and cannot shrink the table for a
    // later, smaller size.
    for (int accounts : listing_sizes) {
      if (!stored || !fill_users(accounts, *stored)) {
        print("cannot fill users to %d rows\n", accounts);
        exit_status = 1;
        break;
      }
      for (int clients : listing_clients) {
        const Figures listed = listing_run(clients, seconds);
        const double per_second = static_cast<double>(listed.ok) / listed.elapsed;
        // Bytes per reply is an average over successful replies, given as 0 when there were none;
        // MB here means 10^6 bytes.
        print("listing: %d accounts, %d clients, %.2f s, %llu replies (%llu failed) of %llu bytes, "
              "%.1f requests/s, %.1f MB/s\n",
              accounts, clients, listed.elapsed, static_cast<unsigned long long>(listed.ok),
              static_cast<unsigned long long>(listed.failed),
              static_cast<unsigned long long>(listed.ok ? listed.bytes / listed.ok : 0), per_second,
              static_cast<double>(listed.bytes) / listed.elapsed / 1e6);
        if (listed.failed != 0) exit_status = 1;
      }
    }
  }
  return exit_status;
}
