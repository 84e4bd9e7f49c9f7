// Orders recorded per second by add_to_cart, driven in-process by concurrent clients against a
// database file on disk. Each order has a fresh version 4 uuid and three cart lines.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_database.hpp"
#include "frame/base/byte_source.hpp"
#include "frame/exchange/exchange.hpp"
#include "orders/add_to_cart.hpp"
#include "storage/database.hpp"
#include "storage/sqlite/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int clients = 64;
constexpr double default_seconds = 5;  // bounded run; override with the first argument
constexpr double max_seconds = 60;

// The three lines here are what main counts on when it expects three order_lines rows per stored
// order; change both together.
const std::string cart =
    "{'cart_items':[{'id':1,'title':'Tea','price':2.5,'quantity':3},"
    "{'id':2,'title':'Cup','price':7.25,'quantity':1},{'id':3,'title':'Honey','price':4,'quantity':2}]}";

std::string fresh_uuid(std::mt19937_64& random) {
  // Clears the four version bits and sets them to 4: a third group of abcd becomes 4bcd.
  const std::uint64_t high = (random() & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  // Clears the top two bits and sets them to binary 10, the variant, so the fourth group begins
  // with 8, 9, a or b: ffff becomes bfff.
  const std::uint64_t low = (random() & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // 32 hex digits, 4 dashes and the closing null.
  char text[37];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xffff),
                static_cast<unsigned long long>(high & 0xffff), static_cast<unsigned long long>(low >> 48),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

// Each client thread fills a tally of its own, so counting needs no lock; main adds them up once
// the threads have ended.
struct ClientTally {
  std::uint64_t stored = 0;
  std::uint64_t failed = 0;
  std::vector<double> latencies_us;
};

void run_client(Clock::time_point until, ClientTally& tally) {
  // Each thread has its own engine with its own seed: a shared engine would be a data race, and
  // equal seeds would repeat the same uuids across clients.
  std::mt19937_64 random(std::random_device{}());
  while (Clock::now() < until) {
    const std::string cookies = "cart=" + cart + "; uuid=" + fresh_uuid(random) + "; total_price=26.75";
    vemra::frame::RequestFields fields;
    fields.add("Cookie", cookies);
    vemra::frame::TextSource body("");
    vemra::frame::Request request("POST", "/api/add_to_cart", 11, fields, body);
    // The clock starts once the cookies and the request are built, so the latency covers the
    // handler's run alone.
    const auto started = Clock::now();
    const vemra::frame::ReplyWriter reply = vemra::bench::run_handler(vemra::orders::add_to_cart, request);
    // Failed requests are timed too, so the percentiles describe all replies, not just stored
    // orders.
    tally.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (reply.status() == 200) ++tally.stored;
    else ++tally.failed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = std::clamp(argc > 1 ? std::atof(argv[1]) : default_seconds, 0.1, max_seconds);

  int exit_status = 0;
  {
    const vemra::bench::BenchDatabase database("orders");
    if (!database.ready()) return 1;
    // The handler's console lines go to /dev/null, the figures to standard output.
    const int report = vemra::bench::silence_handler_output(/*log_lines_too=*/false);

    // Sized once before the threads start and never resized, as each thread holds a reference to
    // its element.
    std::vector<ClientTally> tallies(clients);
    const auto started = Clock::now();
    const auto until = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    {
      std::vector<std::jthread> threads;
      // std::ref is needed because a thread copies its arguments. The jthreads join at the end of
      // this block, before any tally is read.
      for (ClientTally& tally : tallies) threads.emplace_back(run_client, until, std::ref(tally));
    }
    // Includes the last requests that ran past the deadline, whose orders are counted as well.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

    std::uint64_t stored = 0, failed = 0;
    std::vector<double> latencies;
    for (const ClientTally& tally : tallies) {
      stored += tally.stored;
      failed += tally.failed;
      latencies.insert(latencies.end(), tally.latencies_us.begin(), tally.latencies_us.end());
    }
    std::sort(latencies.begin(), latencies.end());
    // Takes the sample at the rank rounded down, and needs the sorted order made above: with 200
    // samples, p = 0.99 gives 0.99 * 199 = 197.01, so index 197. Without samples it gives 0.
    auto percentile = [&](double p) {
      return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
    };

    // If the query fails, both stay at -1, which matches no tally, so the final check reports the
    // failure although the query's own result is dropped.
    std::int64_t rows = -1, lines = -1;
    (void)vemra::wait_for(vemra::storage::db->query_one(
        "SELECT (SELECT count(*) FROM order_list), (SELECT count(*) FROM order_lines)", vemra::storage::ParamList(),
        [&](const vemra::storage::Row& row) -> vemra::storage::DbResult<void> {
          rows = *row.integer(0);
          lines = *row.integer(1);
          return {};
        }));

    char figures[512];
    const int size = std::snprintf(
        figures, sizeof figures,
        "add_to_cart: %d clients, %.2f s, %llu orders stored (%llu failed), %.0f orders/s; "
        "latency p50 %.0f us, p99 %.0f us; rows order_list %lld, order_lines %lld\n",
        clients, elapsed, static_cast<unsigned long long>(stored), static_cast<unsigned long long>(failed),
        static_cast<double>(stored) / elapsed, percentile(0.5), percentile(0.99), static_cast<long long>(rows),
        static_cast<long long>(lines));
    (void)::write(report, figures, static_cast<std::size_t>(size));
    // Compares what the replies claimed with what the database holds: 1000 stored orders must have
    // left 1000 order_list rows and 3000 order_lines rows. A lost or doubled row fails the run
    // just as a failed request does.
    if (failed != 0 || rows != static_cast<std::int64_t>(stored) || lines != static_cast<std::int64_t>(3 * stored))
      exit_status = 1;
  }
  return exit_status;
}
