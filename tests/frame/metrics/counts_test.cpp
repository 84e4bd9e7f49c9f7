// Counting per thread: each thread's shard summed on a scrape, whatever threads recorded and
// while they still record; histogram buckets by their upper bounds; the labels' fixed slots.
#include "frame/metrics/counts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vemra::metrics {
namespace {

std::uint64_t total(Count which) {
  std::uint64_t sum = 0;
  for_each_shard([&](const Shard& s) { sum += s.counts[at(which)].read(); });
  return sum;
}

TEST(Counts, NothingIsCountedBeforeCountingStarts) {
  // The first test of the program: counting is still off.
  ASSERT_FALSE(counting());
  add(Count::bytes_received, 5);
  EXPECT_EQ(total(Count::bytes_received), 0u);
}

TEST(Counts, ThreadsCountInShardsOfTheirOwnAndAScrapeSumsThemWhileTheyCount) {
  start_counting({"/api/pay", "/api/users"});
  constexpr int threads = 8;
  constexpr std::uint64_t each = 200'000;
  const std::uint64_t before = total(Count::requests_begun);
  std::atomic<bool> done{false};
  // A scrape meanwhile sees a sum that only grows, and never more than was counted.
  std::thread scraper([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const std::uint64_t now = total(Count::requests_begun) - before;
      EXPECT_GE(now, last);
      EXPECT_LE(now, threads * each);
      last = now;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (std::uint64_t i = 0; i < each; ++i) {
        add(Count::requests_begun);
        shard().request_seconds[1].observe(time_bounds_ns, i % 3 == 0 ? 30'000 : 2'000'000);
      }
    });
  for (auto& w : workers) w.join();
  done.store(true);
  scraper.join();
  EXPECT_EQ(total(Count::requests_begun) - before, threads * each);
  std::uint64_t observed = 0, fast = 0;
  for_each_shard([&](const Shard& s) {
    for (std::size_t b = 0; b < s.request_seconds[1].bucket_count; ++b) observed += s.request_seconds[1].bucket(b);
    fast += s.request_seconds[1].bucket(1);  // 30 µs: the bucket up to 50 µs
  });
  EXPECT_EQ(observed, threads * each);
  EXPECT_EQ(fast, threads * ((each + 2) / 3));
}

TEST(Counts, AnObservationGoesToTheFirstBucketWhoseBoundHoldsIt) {
  struct Case {
    std::uint64_t value;
    std::size_t bucket;
  };
  // At a bound and one past it; below the first; past the last (+Inf).
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {512, 9}, {513, 10}, {1'000'000, 10}};
  HistogramCells<batch_bounds.size()> cells;
  std::vector<std::uint64_t> expected(cells.bucket_count, 0);
  std::uint64_t sum = 0;
  for (const Case& c : cases) {
    cells.observe(batch_bounds, c.value);
    ++expected[c.bucket];
    sum += c.value;
  }
  for (std::size_t b = 0; b < cells.bucket_count; ++b) EXPECT_EQ(cells.bucket(b), expected[b]) << "bucket " << b;
  EXPECT_EQ(cells.sum(), sum);
}

TEST(Counts, LabelsTakeFixedSlots) {
  start_counting({"/api/pay", "/api/users"});
  struct RouteCase {
    const char* target;
    std::size_t slot;
  };
  // The path as sent, before the query; anything written otherwise is other.
  for (const RouteCase& c : {RouteCase{"/api/pay", 0}, {"/api/users?x=1", 1}, {"/api/users/", max_routes},
                             {"/api/%75sers", max_routes}, {"/API/USERS", max_routes}, {"*", max_routes}, {"", max_routes}})
    EXPECT_EQ(route_slot(c.target), c.slot) << c.target;
  EXPECT_EQ(method_class("GET"), MethodClass::get);
  EXPECT_EQ(method_class("get"), MethodClass::other) << "methods are case-sensitive";
  EXPECT_EQ(method_class("OPTIONS"), MethodClass::options);
  EXPECT_EQ(method_class("DELETE"), MethodClass::other);
  EXPECT_EQ(known_statuses[status_slot(404)], 404);
  EXPECT_EQ(status_slot(418), other_status);
}

}  // namespace
}  // namespace vemra::metrics
