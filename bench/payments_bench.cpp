// Requests per second of /api/pay and /api/check_pay, their handlers called in process by 64
// concurrent clients, against the stand-in payment service (build/vemra-payments, started here on
// 127.0.0.1:5000) and a database file on disk. `payments_bench [seconds per phase]`.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_database.hpp"
#include "frame/base/byte_source.hpp"
#include "frame/exchange/exchange.hpp"
#include "payments/check_pay_handler.hpp"
#include "payments/pay_handler.hpp"
#include "storage/database.hpp"
#include "storage/sqlite/schema.hpp"

// POSIX leaves it to the program to declare this; main passes it on so that the service inherits
// the environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int clients = 64;
constexpr double default_seconds = 5;  // per phase; bounded run
constexpr double max_seconds = 60;

struct Tally {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::vector<double> latencies_us;
};

using vemra::frame::Handler;

// The handler and the cookies are shared by all clients and only read; the tally belongs to this
// thread alone. Every request of a phase carries the same cookies.
void run_client(const Handler& handler, const std::string& cookies, Clock::time_point until, Tally& tally) {
  while (Clock::now() < until) {
    vemra::frame::RequestFields fields;
    fields.add("Cookie", cookies);
    vemra::frame::TextSource body("");
    vemra::frame::Request request("POST", "/api", 11, fields, body);
    // Building the fields and the request stays outside the measured time.
    const auto started = Clock::now();
    const vemra::frame::ReplyWriter reply = vemra::bench::run_handler(handler, request);
    tally.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (reply.status() == 200) ++tally.ok;
    else ++tally.failed;
  }
}

struct Figures {
  double per_second;
  std::uint64_t ok, failed;
  double p50, p99;
};

// Runs one handler under all clients for the given time and merges their tallies. The percentiles
// come from the pooled latencies of all clients, failed requests included, while the rate counts
// successful replies only.
Figures phase(const Handler& handler, const std::string& cookies, double seconds) {
  std::vector<Tally> tallies(clients);
  const auto started = Clock::now();
  const auto until = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    // These threads join when the block closes, so the references to the handler, the cookies and
    // the tallies stay valid for as long as they are used.
    std::vector<std::jthread> threads;
    for (Tally& tally : tallies)
      threads.emplace_back(run_client, std::cref(handler), std::cref(cookies), until, std::ref(tally));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  Figures f{0, 0, 0, 0, 0};
  std::vector<double> latencies;
  for (const Tally& t : tallies) {
    f.ok += t.ok;
    f.failed += t.failed;
    latencies.insert(latencies.end(), t.latencies_us.begin(), t.latencies_us.end());
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    // The rank is rounded down: for 101 samples, p = 0.5 gives index 50 and p = 0.99 gives index
    // 99.
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
  };
  f.per_second = static_cast<double>(f.ok) / elapsed;
  f.p50 = percentile(0.5);
  f.p99 = percentile(0.99);
  return f;
}

// One handler call, to start the payment that the check phase asks about.
std::string start_one_payment() {
  vemra::frame::RequestFields fields;
  fields.add("Cookie", "totalPrice=1500");
  vemra::frame::TextSource body("");
  vemra::frame::Request request("POST", "/api/pay", 11, fields, body);
  const vemra::frame::ReplyWriter reply = vemra::bench::run_handler(vemra::payments::payHandler, request);
  if (reply.status() != 200) return {};
  // The prefix "UUID: " is 6 characters long, so the identifier takes positions 6 to 41.
  return reply.body().substr(6, 36);  // "UUID: <36 characters>\n..."
}

// Any complete HTTP reply counts as an answer, whatever its status, because curl treats error
// statuses as success unless told otherwise.
bool service_answers() {
  CURL* probe = curl_easy_init();
  curl_easy_setopt(probe, CURLOPT_URL, "http://127.0.0.1:5000/");
  // Keeps a proxy set in the environment from taking the loopback request.
  curl_easy_setopt(probe, CURLOPT_NOPROXY, "*");
  // Returning the full count tells curl that the data was taken; without a callback it would print
  // the body to standard output.
  curl_easy_setopt(probe, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) { return n; });
  curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, 500L);
  const bool up = curl_easy_perform(probe) == CURLE_OK;
  curl_easy_cleanup(probe);
  return up;
}

// Presses the page's Pay button, so that the checks answer "OK".
bool confirm(const std::string& id) {
  CURL* press = curl_easy_init();
  const std::string url = "http://127.0.0.1:5000/pay/" + id + "/confirm";
  curl_easy_setopt(press, CURLOPT_URL, url.c_str());
  curl_easy_setopt(press, CURLOPT_NOPROXY, "*");
  // Setting the post fields, even to an empty string, turns the request into a POST.
  curl_easy_setopt(press, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(press, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) { return n; });
  long status = 0;
  const bool sent = curl_easy_perform(press) == CURLE_OK;
  curl_easy_getinfo(press, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(press);
  // curl does not follow redirects by default, so the 303 itself is seen here and not the status
  // of the page it leads to.
  return sent && status == 303;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = std::clamp(argc > 1 ? std::atof(argv[1]) : default_seconds, 0.1, max_seconds);
  const char* from_env = std::getenv("VEMRA_PAYMENTS_BINARY");
  // An unset or empty variable falls back to the path fixed at build time.
  const std::string service_binary = from_env && *from_env ? from_env : VEMRA_PAYMENTS_BINARY_DEFAULT;

  // This has to come before the spawn: with another listener on the port, the wait below would end
  // at once and the phases would measure that process instead of the child.
  if (service_answers()) {
    std::fprintf(stderr, "127.0.0.1:5000 is busy: stop whatever listens there and run again\n");
    return 1;
  }
  pid_t service = -1;
  char* service_argv[] = {const_cast<char*>(service_binary.c_str()), nullptr};
  // posix_spawn returns its error number directly, so any value but 0 is a failure.
  if (posix_spawn(&service, service_binary.c_str(), nullptr, nullptr, service_argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", service_binary.c_str());
    return 1;
  }
  // Waits until the service listens, with at most 200 pauses of 10 ms, about 2 s when connections
  // are refused at once. A probe that hangs can add up to 500 ms to its round.
  for (int i = 0; i < 200 && !service_answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  int exit_status = 0;
  {
    const vemra::bench::BenchDatabase database("payments");
    // The handler's console lines go to /dev/null, the figures to standard output.
    const int report = vemra::bench::silence_handler_output(/*log_lines_too=*/false);

    const Figures pay = phase(vemra::payments::payHandler, "totalPrice=1500", seconds);
    // The check phase needs a payment the service knows, so one is started after the pay phase and
    // confirmed before the checks begin.
    const std::string known = start_one_payment();
    // Without an identifier there is nothing to confirm; the check phase still runs, but the
    // output is marked and the exit status becomes 1.
    const bool paid = !known.empty() && confirm(known);
    const Figures check = phase(vemra::payments::checkPayHandler, "uuid=" + known, seconds);

    char figures[512];
    const int size = std::snprintf(
        figures, sizeof figures,
        "/api/pay:       %d clients, %.0f requests/s (%llu ok, %llu failed); latency p50 %.0f us, p99 %.0f us\n"
        "/api/check_pay: %d clients, %.0f requests/s (%llu ok, %llu failed); latency p50 %.0f us, p99 %.0f us%s\n",
        clients, pay.per_second, static_cast<unsigned long long>(pay.ok), static_cast<unsigned long long>(pay.failed),
        pay.p50, pay.p99, clients, check.per_second, static_cast<unsigned long long>(check.ok),
        static_cast<unsigned long long>(check.failed), check.p50, check.p99, paid ? "" : " (payment not confirmed)");
    (void)::write(report, figures, static_cast<std::size_t>(size));
    // The run succeeds only if the database was set up, no request failed in either phase and the
    // payment was confirmed.
    if (!database.ready() || pay.failed != 0 || check.failed != 0 || !paid) exit_status = 1;
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  return exit_status;
}
