// The /metrics page: counts recorded on several threads, written in the Prometheus text format and
// read back strictly; histograms cumulative, their +Inf bucket equal to their count, their sum the
// sum observed; every name prefixed and documented.
#include "admin/metrics_page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "frame/metrics/counts.hpp"
#include "support/exposition.hpp"

namespace vemra::admin {
namespace {

using testing::Exposition;

// A page that does not parse fails the test here and comes back as an empty Exposition, so the
// callers' later checks fail one by one instead of reading a missing value.
Exposition read_page() {
  testing::ExpositionError error;
  auto page = testing::parse_exposition(metrics_page("1.2.3"), error);
  EXPECT_TRUE(page) << error.message;
  return page ? *page : Exposition{};
}

TEST(MetricsPage, CountsFromSeveralThreadsReadBackThroughTheFormat) {
  // Comes before the slot lookups, since the slots stand for the routes named here.
  metrics::start_counting({"/api/pay", "/api/users"});
  const std::size_t users = metrics::route_slot("/api/users");
  const std::size_t get = metrics::at(metrics::MethodClass::get);
  std::vector<std::thread> threads;
  // 4 threads: 10 listings each, 7 of 25 µs and 3 of 2 s; one 404 elsewhere; a connection open.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Fetched inside the thread, so that each thread records into the shard it is given and the
      // page has to add the shards up.
      metrics::Shard& s = metrics::shard();
      for (int i = 0; i < 10; ++i) {
        metrics::add(metrics::Count::requests_begun);
        s.requests[users][get][metrics::status_slot(200)].add(1);
        // Times are observed in nanoseconds, while the page reports seconds: 25'000 becomes 25e-6
        // and 2'000'000'000 becomes 2.
        s.request_seconds[users].observe(metrics::time_bounds_ns, i < 7 ? 25'000 : 2'000'000'000);
      }
    });
  // The threads have ended before the page is read, so what they counted has to outlive them.
  for (auto& t : threads) t.join();
  // The threads began 40 requests and these two make 42. Answers are recorded for 40 listings and
  // one 404, which leaves 42 - 41 = 1 in flight.
  metrics::add(metrics::Count::requests_begun, 2);  // one answered below, one still in flight
  // The index max_routes lies behind the slots of the named routes and is shown as "other", so
  // unknown paths share one label and cannot add new ones.
  metrics::shard().requests[metrics::max_routes][get][metrics::status_slot(404)].add(1);
  // The page shows the difference, 3 - 2 = 1 open connection.
  metrics::add(metrics::Count::connections_opened, 3);
  metrics::add(metrics::Count::connections_closed, 2);
  metrics::shard().sqlite_batch_units.observe(metrics::batch_bounds, 3);

  const Exposition page = read_page();
  EXPECT_EQ(page.value("vemra_http_requests_total", {{"route", "/api/users"}, {"method", "GET"}, {"code", "200"}}), 40);
  EXPECT_EQ(page.value("vemra_http_requests_total", {{"route", "other"}, {"method", "GET"}, {"code", "404"}}), 1);
  EXPECT_EQ(page.value("vemra_http_requests_total", {{"route", "/api/pay"}, {"method", "GET"}, {"code", "200"}}),
            std::nullopt)
      << "a combination never seen is left out";
  EXPECT_EQ(page.value("vemra_http_requests_in_flight"), 1);
  EXPECT_EQ(page.value("vemra_http_connections_open"), 1);
  EXPECT_EQ(page.value("vemra_build_info", {{"version", "1.2.3"}}), 1);

  const auto listing = testing::histogram(page, "vemra_http_request_duration_seconds", {{"route", "/api/users"}});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->count, 40);
  // Four threads with 7 short and 3 long requests each give 28 and 12, so the sum is 0.0007 + 24 =
  // 24.0007 seconds.
  EXPECT_NEAR(listing->sum, 28 * 25e-6 + 12 * 2.0, 1e-9);
  // Buckets are cumulative: those below 25 µs hold 0, those from there up to just under 2 s hold
  // 28, and the rest, +Inf included, hold 40. The bound is read back from decimal text, so the
  // first comparison leaves a margin of 1e-12.
  for (const auto& [le, cumulative] : listing->buckets) {
    // 25 µs lies in the first bucket (le 25e-6), 2 s in the one up to 2.5 s.
    const double expected = le < 25e-6 - 1e-12 ? 0 : le < 2.0 ? 28 : 40;
    EXPECT_EQ(cumulative, expected) << "le " << le;
  }
  const auto batches = testing::histogram(page, "vemra_sqlite_batch_units");
  ASSERT_TRUE(batches);
  EXPECT_EQ(batches->count, 1);
  EXPECT_EQ(batches->sum, 3);
}

// Checks rules that hold for the whole page and not for single values, so a newly added metric is
// covered without changing the loop.
TEST(MetricsPage, EveryFamilyIsNamedDocumentedAndItsHistogramsConsistent) {
  metrics::start_counting({"/api/pay"});
  metrics::shard().payment_seconds[0].observe(metrics::time_bounds_ns, 7'000'000);
  const Exposition page = read_page();
  ASSERT_FALSE(page.families.empty());
  for (const auto& family : page.families) {
    EXPECT_EQ(family.name.rfind("vemra_", 0), 0u) << family.name;
    EXPECT_FALSE(family.help.empty()) << family.name;
    if (family.type == "counter") {
      EXPECT_TRUE(family.name.ends_with("_total")) << family.name;
    }
    if (family.type != "histogram") continue;
    // Each labelled histogram: buckets in rising order, counts never falling, +Inf last and equal
    // to _count.
    for (const auto& sample : family.samples) {
      // Each labelled series has one _count sample, and its labels lack the bucket bound, so it
      // serves to find every histogram of the family once.
      if (sample.name != family.name + "_count") continue;
      const auto h = testing::histogram(page, family.name, sample.labels);
      ASSERT_TRUE(h) << family.name;
      ASSERT_FALSE(h->buckets.empty()) << family.name;
      for (std::size_t i = 1; i < h->buckets.size(); ++i) {
        // Bounds must rise strictly, while counts may stay level, because an empty bucket repeats
        // the total of the one before it.
        EXPECT_LT(h->buckets[i - 1].first, h->buckets[i].first) << family.name;
        EXPECT_LE(h->buckets[i - 1].second, h->buckets[i].second) << family.name;
      }
      EXPECT_TRUE(std::isinf(h->buckets.back().first)) << family.name;
      EXPECT_EQ(h->buckets.back().second, h->count) << family.name;
      if (h->count == 0) {
        EXPECT_EQ(h->sum, 0) << family.name;
      }
    }
  }
  // These families must be on the page even though this test records only one payment call; a
  // dashboard can then rely on the names before anything has happened.
  for (const char* name : {"vemra_http_requests_total", "vemra_http_request_duration_seconds", "vemra_http_requests_in_flight",
                           "vemra_http_connections_open", "vemra_http_received_bytes_total", "vemra_http_sent_bytes_total",
                           "vemra_db_units_total", "vemra_db_statements_total", "vemra_sqlite_batch_units",
                           "vemra_sqlite_commit_duration_seconds", "vemra_pg_pool_connections_in_use", "vemra_pg_pool_waiters",
                           "vemra_payment_calls_total", "vemra_payment_call_duration_seconds",
                           "vemra_password_hashes_queued", "vemra_password_hashes_running",
                           "vemra_process_start_time_seconds", "vemra_build_info"})
    EXPECT_TRUE(page.family(name)) << name;
  // Slot 0 of the payment timings is the one labelled "/pay", and the 7'000'000 ns observed above
  // read back as 0.007 s.
  const auto pay = testing::histogram(page, "vemra_payment_call_duration_seconds", {{"endpoint", "/pay"}});
  ASSERT_TRUE(pay);
  EXPECT_EQ(pay->count, 1);
  EXPECT_NEAR(pay->sum, 0.007, 1e-12);
}

}  // namespace
}  // namespace vemra::admin
