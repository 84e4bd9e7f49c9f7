/*
 * Adds up the per-thread shards of counters and histograms and renders the sums as one text page.
 * metrics_page visits the shards once, filling Totals and the histogram totals, and then builds
 * metric families from those local sums, so two figures drawn from the same count agree within a
 * page. Gauges such as open connections or running hashes are differences between two running
 * counts. Labels are found by array index, so the name tables in frame/metrics must keep the same
 * order as the cells they name.
 */
#include "admin/metrics_page.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <limits>
#include <sstream>
#include <vector>

#include "frame/metrics/counts.hpp"

namespace vemra::admin {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

constexpr double nanoseconds_per_second = 1e9;

// The shards summed. Filled under the shard list's lock, in one pass, so that a scrape reads each
// cell once; a recording that lands meanwhile shows in the next scrape.
struct Totals {
  // The zero initialisers here and below matter: the shard pass only adds to these cells and never
  // sets them.
  std::array<std::uint64_t, metrics::size_of<metrics::Count>()> counts{};
  // Indexed by route, method, status. The extra route slot, at index max_routes, is the one shown
  // as "other".
  std::array<std::array<std::array<std::uint64_t, metrics::status_slots>, metrics::size_of<metrics::MethodClass>()>,
             metrics::max_routes + 1>
      requests{};
  std::array<std::uint64_t, metrics::size_of<metrics::UnitOutcome>()> db_units{};
  std::array<std::array<std::uint64_t, metrics::size_of<metrics::Outcome>()>, metrics::size_of<metrics::StatementKind>()>
      db_statements{};
  std::array<std::array<std::uint64_t, metrics::size_of<metrics::CallOutcome>()>, metrics::size_of<metrics::PaymentCall>()>
      payment_calls{};
};

// A histogram's buckets and sum, added up over the shards.
template <std::size_t N>
struct HistogramTotal {
  // One bucket for each bound, plus a last one for values above the highest bound. Each holds only
  // its own range's count; histogram_metric makes them cumulative.
  std::array<std::uint64_t, N + 1> buckets{};
  // In the unit the values were recorded in, for example nanoseconds; it is scaled only when the
  // metric is built.
  std::uint64_t sum = 0;
  void add(const metrics::HistogramCells<N>& cells) {
    for (std::size_t i = 0; i < N + 1; ++i) buckets[i] += cells.bucket(i);
    sum += cells.sum();
  }
};

// `scale` divides the observed values into the metric's unit (nanoseconds into seconds).
template <std::size_t N>
ClientMetric histogram_metric(Labels labels, const HistogramTotal<N>& total, const metrics::Bounds<N>& bounds,
                              double scale) {
  ClientMetric m;
  m.label = std::move(labels);
  // Prometheus buckets count everything up to their bound, so the separate counts become a running
  // total. With buckets {2, 3, 1}, bounds {1e9, 2e9} and scale 1e9, the output is 2 up to 1 s, 5
  // up to 2 s and 6 up to infinity, with a sample count of 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < N; ++i) {
    cumulative += total.buckets[i];
    m.histogram.bucket.push_back({cumulative, static_cast<double>(bounds[i]) / scale});
  }
  // The bucket past the last bound has no entry in `bounds`, so it is added outside the loop and
  // gets the infinite bound the format requires.
  cumulative += total.buckets[N];
  m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  // The count is the last bucket's, so that the two always agree, whatever landed during the scrape.
  m.histogram.sample_count = cumulative;
  // Converted before dividing, which keeps fractions of a second. The double is exact up to 2^53,
  // about 104 days of summed nanoseconds; beyond that the sum is slightly rounded.
  m.histogram.sample_sum = static_cast<double>(total.sum) / scale;
  return m;
}

// The serializer reads the member that matches the family's type, so `type` must be the same as
// that of the family the metric is pushed into; otherwise the value set here would not be the one
// printed. Any type but Counter lands in the gauge.
ClientMetric value_metric(MetricType type, Labels labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  return m;
}

// Starts with no metrics: the caller pushes them and then moves the family into the page.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// A difference of two counters that may be read a moment apart: never below zero.
double difference(std::uint64_t more, std::uint64_t less) { return more > less ? static_cast<double>(more - less) : 0.0; }

// A label holds a std::string, which a string_view does not convert to implicitly, so the braced
// label lists need this explicit copy.
std::string label_text(std::string_view s) { return std::string(s); }

}  // namespace

std::string metrics_page(std::string_view version) {
  using metrics::at;
  using metrics::Count;
  Totals t;
  // One histogram per route slot, "other" included. No braces are needed, since HistogramTotal
  // zeroes its own members.
  std::array<HistogramTotal<metrics::time_bounds_ns.size()>, metrics::max_routes + 1> request_seconds;
  HistogramTotal<metrics::batch_bounds.size()> batch_units;
  HistogramTotal<metrics::time_bounds_ns.size()> commit_seconds;
  std::array<HistogramTotal<metrics::time_bounds_ns.size()>, metrics::size_of<metrics::PaymentCall>()> payment_seconds;
  // Runs under the shard list's lock, so it does nothing but add; labels, strings and serializing
  // wait until the pass is over.
  metrics::for_each_shard([&](const metrics::Shard& s) {
    // These counts are read before the shard's request cells. A request that begins and is
    // answered between the two reads is therefore seen as answered but not as begun, one of the
    // cases `difference` has to absorb.
    for (std::size_t i = 0; i < t.counts.size(); ++i) t.counts[i] += s.counts[i].read();
    for (std::size_t r = 0; r < t.requests.size(); ++r)
      for (std::size_t m = 0; m < t.requests[r].size(); ++m)
        for (std::size_t c = 0; c < metrics::status_slots; ++c) t.requests[r][m][c] += s.requests[r][m][c].read();
    for (std::size_t r = 0; r < request_seconds.size(); ++r) request_seconds[r].add(s.request_seconds[r]);
    for (std::size_t i = 0; i < t.db_units.size(); ++i) t.db_units[i] += s.db_units[i].read();
    for (std::size_t k = 0; k < t.db_statements.size(); ++k)
      for (std::size_t o = 0; o < t.db_statements[k].size(); ++o) t.db_statements[k][o] += s.db_statements[k][o].read();
    batch_units.add(s.sqlite_batch_units);
    commit_seconds.add(s.sqlite_commit_seconds);
    for (std::size_t c = 0; c < t.payment_calls.size(); ++c) {
      for (std::size_t o = 0; o < t.payment_calls[c].size(); ++o) t.payment_calls[c][o] += s.payment_calls[c][o].read();
      payment_seconds[c].add(s.payment_seconds[c]);
    }
  });
  // Reads the finished totals, so it is of use only after the shard pass above.
  auto count = [&](Count c) { return t.counts[at(c)]; };

  // Route labels: the route table's paths, then "other"; only routes with a request are listed.
  const auto& routes = metrics::route_names();
  // Any slot without a name becomes "other", not just the last one. With 3 names, slots 0 to 2
  // give paths and slot 3 onwards gives "other", so a caller that lists unused slots would repeat
  // the same label.
  auto route_label = [&](std::size_t slot) {
    return slot < routes.size() ? routes[slot] : label_text(metrics::other_route);
  };
  // Slots begin with the known status codes in table order; of the rest, other_status gives
  // "other" and whatever remains gives "none".
  auto status_label = [](std::size_t slot) {
    if (slot < metrics::known_statuses.size()) return std::to_string(metrics::known_statuses[slot]);
    return std::string(slot == metrics::other_status ? "other" : "none");
  };

  std::vector<MetricFamily> page;

  auto requests = family("vemra_http_requests_total",
                         "Requests on PORT answered, by route (the path as sent, or other), method and status",
                         MetricType::Counter);
  // A combination appears with its first request, which keeps the product of routes, methods and
  // statuses off the page. A query must therefore expect a series to be absent rather than zero.
  for (std::size_t r = 0; r < t.requests.size(); ++r)
    for (std::size_t m = 0; m < t.requests[r].size(); ++m)
      for (std::size_t c = 0; c < metrics::status_slots; ++c)
        if (t.requests[r][m][c] > 0)
          requests.metric.push_back(value_metric(MetricType::Counter,
                                                 {{"route", route_label(r)},
                                                  {"method", label_text(metrics::method_names[m])},
                                                  {"code", status_label(c)}},
                                                 static_cast<double>(t.requests[r][m][c])));
  page.push_back(std::move(requests));

  auto latency = family("vemra_http_request_duration_seconds",
                        "Time from a request's first byte to its reply handed to the system, by route",
                        MetricType::Histogram);
  // Unlike the request counts, named routes are listed even with no requests. Unused slots between
  // the names and max_routes are skipped: with 3 names and a max_routes of 10, slots 0, 1, 2 and
  // 10 are written, while 3 to 9 would repeat the "other" series.
  for (std::size_t r = 0; r < request_seconds.size(); ++r)
    if (r < routes.size() || r == metrics::max_routes)
      latency.metric.push_back(histogram_metric({{"route", route_label(r)}}, request_seconds[r],
                                                metrics::time_bounds_ns, nanoseconds_per_second));
  page.push_back(std::move(latency));

  // Builds a family of one unlabelled value and appends it at once, so the order of calls is the
  // order on the page.
  auto gauge = [&](std::string name, std::string help, double value) {
    auto f = family(std::move(name), std::move(help), MetricType::Gauge);
    f.metric.push_back(value_metric(MetricType::Gauge, {}, value));
    page.push_back(std::move(f));
  };
  auto counter = [&](std::string name, std::string help, double value) {
    auto f = family(std::move(name), std::move(help), MetricType::Counter);
    f.metric.push_back(value_metric(MetricType::Counter, {}, value));
    page.push_back(std::move(f));
  };

  // Requests begun minus the sum over all routes, methods and statuses: 120 begun and 117 in the
  // cells give 3 in flight. This holds only while a begun request ends up in exactly one cell; one
  // that never does would raise the gauge for good.
  gauge("vemra_http_requests_in_flight", "Requests on PORT read and not yet answered",
        difference(count(Count::requests_begun), [&] {
          std::uint64_t answered = 0;
          for (const auto& r : t.requests)
            for (const auto& m : r)
              for (std::uint64_t c : m) answered += c;
          return answered;
        }()));
  counter("vemra_http_connections_total", "Connections accepted on PORT", static_cast<double>(count(Count::connections_opened)));
  gauge("vemra_http_connections_open", "Connections on PORT open now",
        difference(count(Count::connections_opened), count(Count::connections_closed)));
  counter("vemra_http_received_bytes_total", "Bytes read from PORT's connections, heads and bodies",
          static_cast<double>(count(Count::bytes_received)));
  counter("vemra_http_sent_bytes_total", "Bytes written to PORT's connections",
          static_cast<double>(count(Count::bytes_sent)));

  auto units = family("vemra_db_units_total",
                      "Units of work (transactions) by outcome: committed, statement_failed (a statement of the unit "
                      "failed and the unit left nothing) or failed (its begin or commit failed)",
                      MetricType::Counter);
  // Outcomes at zero are written too, so these series exist from the first scrape and a first
  // failure shows as a rise from 0.
  for (std::size_t o = 0; o < t.db_units.size(); ++o)
    units.metric.push_back(value_metric(MetricType::Counter, {{"outcome", label_text(metrics::unit_outcome_names[o])}},
                                        static_cast<double>(t.db_units[o])));
  page.push_back(std::move(units));

  auto statements = family("vemra_db_statements_total",
                           "Statements run on their own, by kind (execute: a write; query: a read) and outcome",
                           MetricType::Counter);
  for (std::size_t k = 0; k < t.db_statements.size(); ++k)
    for (std::size_t o = 0; o < t.db_statements[k].size(); ++o)
      statements.metric.push_back(value_metric(MetricType::Counter,
                                               {{"kind", label_text(metrics::statement_kind_names[k])},
                                                {"outcome", label_text(metrics::outcome_names[o])}},
                                               static_cast<double>(t.db_statements[k][o])));
  page.push_back(std::move(statements));

  auto batches = family("vemra_sqlite_batch_units", "Units of work the SQLite writer committed together, per commit",
                        MetricType::Histogram);
  // Scale 1.0, because batch sizes are plain numbers of units with nothing to convert.
  batches.metric.push_back(histogram_metric({}, batch_units, metrics::batch_bounds, 1.0));
  page.push_back(std::move(batches));
  auto commits = family("vemra_sqlite_commit_duration_seconds",
                        "Time the SQLite writer took for one batch, from its begin to its commit", MetricType::Histogram);
  commits.metric.push_back(histogram_metric({}, commit_seconds, metrics::time_bounds_ns, nanoseconds_per_second));
  page.push_back(std::move(commits));

  gauge("vemra_pg_pool_connections_in_use", "PostgreSQL connections taken from the pool for a statement or a unit now",
        difference(count(Count::pg_connections_taken), count(Count::pg_connections_given_back)));
  gauge("vemra_pg_pool_waiters", "Statements and units waiting now for a PostgreSQL connection, every one in use",
        difference(count(Count::pg_waits_begun), count(Count::pg_waits_ended)));

  auto calls = family("vemra_payment_calls_total",
                      "Calls of the payment service by endpoint and outcome: ok, or the stage that failed "
                      "(request_body, sending, reply_reading)",
                      MetricType::Counter);
  auto call_seconds = family("vemra_payment_call_duration_seconds",
                             "Time of one payment service call, redirects included, by endpoint", MetricType::Histogram);
  // One loop fills both families, but they are pushed separately: the text format wants a metric's
  // samples together in one group.
  for (std::size_t c = 0; c < t.payment_calls.size(); ++c) {
    for (std::size_t o = 0; o < t.payment_calls[c].size(); ++o)
      calls.metric.push_back(value_metric(MetricType::Counter,
                                          {{"endpoint", label_text(metrics::payment_call_names[c])},
                                           {"outcome", label_text(metrics::call_outcome_names[o])}},
                                          static_cast<double>(t.payment_calls[c][o])));
    // Labelled by endpoint alone, so durations cannot be split by outcome.
    call_seconds.metric.push_back(histogram_metric({{"endpoint", label_text(metrics::payment_call_names[c])}},
                                                   payment_seconds[c], metrics::time_bounds_ns, nanoseconds_per_second));
  }
  page.push_back(std::move(calls));
  page.push_back(std::move(call_seconds));

  // HashThreads counts a job when it is posted, when a thread picks it up and when it returns.
  // With 10 queued, 7 begun and 5 ended, 3 are waiting and 2 are running.
  gauge("vemra_password_hashes_queued", "Password hashes and checks waiting for a hash thread",
        difference(count(Count::hashes_queued), count(Count::hashes_begun)));
  gauge("vemra_password_hashes_running", "Password hashes and checks running on a hash thread now",
        difference(count(Count::hashes_begun), count(Count::hashes_ended)));

  gauge("vemra_process_start_time_seconds", "When the process started, in seconds since the Unix epoch",
        metrics::start_time_seconds());
  auto build = family("vemra_build_info", "The build of vemra-api that serves: always 1, its version as a label",
                      MetricType::Gauge);
  // The value carries nothing; the version travels in the label, where queries can join it to
  // other series.
  build.metric.push_back(value_metric(MetricType::Gauge, {{"version", std::string(version)}}, 1));
  page.push_back(std::move(build));

  // Families are written in the order they were pushed.
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, page);
  return out.str();
}

}  // namespace vemra::admin
