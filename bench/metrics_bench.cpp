// What counting costs a request, and what a scrape costs: the recording calls a connection makes
// for one keep-alive request (its begin, its reply, its bytes), with counting on and off, and the
// /metrics page built over as many thread shards as a loaded server has.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "admin/metrics_page.hpp"
#include "frame/metrics/counts.hpp"

namespace {

using namespace vemra;

const std::vector<std::string> routes = {"/api/pay",      "/api/check_pay", "/api/add_to_cart",
                                         "/api/register", "/api/login",     "/api/users"};

// The calls of Session and ConnectionStream for one request on a kept connection.
void count_one_request() {
  const auto began = metrics::counting() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  metrics::add(metrics::Count::bytes_received, 80);
  if (!metrics::counting()) return metrics::add(metrics::Count::bytes_sent, 200);
  metrics::add(metrics::Count::requests_begun);
  const std::size_t route = metrics::route_slot("/api/users");
  const metrics::MethodClass method = metrics::method_class("GET");
  metrics::add(metrics::Count::bytes_sent, 200);
  metrics::Shard& counts = metrics::shard();
  counts.requests[route][metrics::at(method)][metrics::status_slot(200)].add(1);
  counts.request_seconds[route].observe(metrics::time_bounds_ns, metrics::nanoseconds_since(began));
}

void BM_CountOneRequest(benchmark::State& state) {
  metrics::start_counting(routes);
  metrics::detail::counting.store(state.range(0) != 0);
  for (auto _ : state) count_one_request();
  metrics::detail::counting.store(true);
}
BENCHMARK(BM_CountOneRequest)->Arg(0)->Arg(1)->ArgName("counting");

// A scrape over `shards` threads' counts.
void BM_Scrape(benchmark::State& state) {
  metrics::start_counting(routes);
  std::vector<std::thread> threads;
  for (int i = 0; i < state.range(0); ++i) threads.emplace_back([] { count_one_request(); });
  for (auto& t : threads) t.join();
  for (auto _ : state) benchmark::DoNotOptimize(admin::metrics_page("bench"));
}
BENCHMARK(BM_Scrape)->Arg(48)->ArgName("shards")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
