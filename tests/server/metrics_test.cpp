// GET /metrics on the admin port of the real server: the counts after a known set of requests,
// counts summed over the I/O threads while many clients send at once and scrapes read them, payment
// calls by outcome, and replies on PORT the same byte for byte whether counting is on or off.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/exchanges.hpp"
#include "support/exposition.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// Each test here starts a server process of its own, sends known requests to its PORT, then reads
// the figures back through scrape() on the admin port and compares them with what was sent.
// Scraping leaves the shop's request and connection counts alone, so a test may scrape at any
// moment. Connections are the exception to counting from zero: tests that check their total take a
// reading first and compare the growth.
struct CountingServer {
  CountingServer()
      : admin_port(free_port()), server([&] {
          ServerOptions options;
          options.env["VEMRA_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(admin_port);
          return options;
        }()) {}

  // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. A page that does not parse comes back empty, so the caller's lookups find nothing.
  Exposition scrape() {
    const RawReply reply = ask(admin_port, http_request("GET", "/metrics"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    ExpositionError error;
    auto page = parse_exposition(reply.body, error);
    EXPECT_TRUE(page) << error.message;
    return page ? *page : Exposition{};
  }

  // Scrapes until `name` reads `value`: a connection the client has closed is counted closed once the
  // server has seen the close, a moment later.
  double scrape_until(const std::string& name, double value) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    double now = -1;
    // A series missing from the page reads as -1, which matches no real count and keeps the loop
    // going. After ten seconds the last reading is returned, so the caller's comparison fails
    // showing that number.
    while ((now = scrape().value(name).value_or(-1)) != value && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return now;
  }

  // Must stay declared before server: members are initialised in this order, and the lambda that
  // builds the server's options reads admin_port.
  int admin_port;
  ServerProcess server;
};

const std::string preflight = http_request("OPTIONS", "/api/register",
                                           "Origin: http://shop.example\r\nAccess-Control-Request-Method: POST\r\n");

TEST(Metrics, KnownRequestsAreCountedByRouteMethodAndStatus) {
  CountingServer s;
  // Start-up's own look at the port is a connection too.
  const double connections_before = s.scrape().value("vemra_http_connections_total").value_or(-1);
  struct Sent {
    std::string request;
    std::string route, method, code;
  };
  // The labels differ from the request text on purpose: a query string is dropped, PUT and DELETE
  // share the method "other", and paths that match no route, the doubled slash and "*" share the
  // route "other". A request refused with 400 still counts under its route.
  const std::vector<Sent> sent = {
      {http_request("GET", "/api/users"), "/api/users", "GET", "200"},
      {http_request("GET", "/api/users?page=2"), "/api/users", "GET", "200"},
      {http_request("GET", "/api/users"), "/api/users", "GET", "200"},
      {http_request("PUT", "/api/users"), "/api/users", "other", "405"},
      {http_request("DELETE", "/api/users"), "/api/users", "other", "405"},
      {preflight, "/api/register", "OPTIONS", "200"},
      {preflight, "/api/register", "OPTIONS", "200"},
      {http_request("GET", "/api//users"), "other", "GET", "301"},
      {http_request("GET", "/nothing"), "other", "GET", "404"},
      {"GET /api/users HTTP/1.1\r\n\r\n", "/api/users", "GET", "400"},  // no Host
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "other", "OPTIONS", "200"},
  };
  std::size_t bytes_in = 0, bytes_out = 0;
  for (const Sent& one : sent) {
    const RawReply reply = ask(s.server.port(), one.request);
    // Stops the test at the first surprise, since all the totals below assume that these exact
    // replies came back.
    ASSERT_EQ(std::to_string(reply.status), one.code) << one.request;
    bytes_in += one.request.size();
    bytes_out += reply.raw.size();
  }
  // The admin port's own requests are not counted.
  EXPECT_EQ(ask(s.admin_port, http_request("GET", "/livez")).status, 200);

  // Waiting for every client connection to be counted closed comes before the page that is judged,
  // so that the exact totals are not read while the server is still finishing one.
  EXPECT_EQ(s.scrape_until("vemra_http_connections_open", 0), 0);
  const Exposition page = s.scrape();
  std::map<std::vector<std::string>, double> expected;
  // Equal label triples fold together: the three listings give 3, PUT with DELETE 2, the two
  // preflights 2, and the other four requests 1 each, 11 in all.
  for (const Sent& one : sent) ++expected[{one.route, one.method, one.code}];
  double listed = 0;
  for (const Sample& sample : page.family("vemra_http_requests_total")->samples) {
    const std::vector<std::string> key{sample.labels.at("route"), sample.labels.at("method"), sample.labels.at("code")};
    // A triple that was never sent is created here as 0, so a series listed at zero passes and one
    // with an unexpected count fails.
    EXPECT_EQ(sample.value, expected[key]) << key[0] << " " << key[1] << " " << key[2];
    listed += sample.value;
  }
  // The loop sees only the series on the page; this sum catches one that was left out.
  EXPECT_EQ(listed, static_cast<double>(sent.size()));
  EXPECT_EQ(page.value("vemra_http_requests_in_flight"), 0);
  EXPECT_EQ(page.value("vemra_http_connections_total"), connections_before + static_cast<double>(sent.size()));
  EXPECT_EQ(page.value("vemra_http_received_bytes_total"), static_cast<double>(bytes_in));
  EXPECT_EQ(page.value("vemra_http_sent_bytes_total"), static_cast<double>(bytes_out));
  // The three listings each ran one query; nothing was written.
  EXPECT_EQ(page.value("vemra_db_statements_total", {{"kind", "query"}, {"outcome", "ok"}}), 3);
  EXPECT_EQ(page.value("vemra_db_units_total", {{"outcome", "committed"}}), 0);
  const auto listings = histogram(page, "vemra_http_request_duration_seconds", {{"route", "/api/users"}});
  ASSERT_TRUE(listings);
  // The histogram is labelled by route alone, so it takes in refused requests too: three 200s, two
  // 405s and one 400.
  EXPECT_EQ(listings->count, 6);
  EXPECT_GT(listings->sum, 0);
}

TEST(Metrics, WritesAndHashesAreCounted) {
  CountingServer s;
  EXPECT_EQ(ask(s.server.port(), register_request("a@shop.ru", "pw")).status, 201);
  EXPECT_NE(ask(s.server.port(), register_request("a@shop.ru", "pw")).status, 201) << "taken";
  EXPECT_EQ(ask(s.server.port(), login_request("a@shop.ru", "pw")).status, 200);
  const Exposition page = s.scrape();
  EXPECT_EQ(page.value("vemra_password_hashes_queued"), 0);
  EXPECT_EQ(page.value("vemra_password_hashes_running"), 0);
  const auto batches = histogram(page, "vemra_sqlite_batch_units");
  ASSERT_TRUE(batches);
  EXPECT_GE(batches->count, 1);
  EXPECT_EQ(batches->sum, 2) << "two registrations written, one of them refused by its constraint";
  const auto commits = histogram(page, "vemra_sqlite_commit_duration_seconds");
  ASSERT_TRUE(commits);
  // How many batches the two writes fell into is left open, but each batch must have exactly one
  // timed commit.
  EXPECT_EQ(commits->count, batches->count);
  // A registration is written as a unit of one statement, so that its outcome can be resolved.
  EXPECT_EQ(page.value("vemra_db_units_total", {{"outcome", "committed"}}), 1);
  EXPECT_EQ(page.value("vemra_db_units_total", {{"outcome", "statement_failed"}}), 1);
}

TEST(Metrics, ManyClientsAtOnceAreSummedOverTheThreadsWhileScrapesReadThem) {
  CountingServer s;
  const double connections_before = s.scrape().value("vemra_http_connections_total").value_or(-1);
  constexpr int clients = 8;
  constexpr int each = 100;
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::thread scraper([&] {
    double last = 0;
    while (!done.load()) {
      const Exposition page = s.scrape();
      const auto h = histogram(page, "vemra_http_request_duration_seconds", {{"route", "/api/users"}});
      // The histogram has to be on the page even before the first request is served. Without this
      // check the lines below would dereference an empty optional.
      if (!h) {
        ++failed;
        return;
      }
      EXPECT_GE(h->count, last);
      // Buckets are cumulative, so the last one must equal the count and none may be smaller than
      // the one before, even on a page read while the I/O threads are counting.
      EXPECT_EQ(h->buckets.back().second, h->count);
      for (std::size_t i = 1; i < h->buckets.size(); ++i) EXPECT_LE(h->buckets[i - 1].second, h->buckets[i].second);
      last = h->count;
    }
  });
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      // One connection serves all of a client's requests, which is why the total grows by 8 and
      // not by 800.
      RawConnection connection(s.server.port());
      for (int i = 0; i < each; ++i) {
        connection.send(http_request("GET", "/api/users"));
        const auto reply = connection.read_reply();
        if (!reply || reply->status != 200) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  // The scraper is told to stop only after the clients finish, so it reads throughout the load.
  // Both joins come before the ASSERT below, because returning with a joinable std::thread would
  // terminate the program.
  done.store(true);
  scraper.join();
  ASSERT_EQ(failed.load(), 0);
  const Exposition page = s.scrape();
  EXPECT_EQ(page.value("vemra_http_requests_total", {{"route", "/api/users"}, {"method", "GET"}, {"code", "200"}}),
            clients * each);
  EXPECT_EQ(histogram(page, "vemra_http_request_duration_seconds", {{"route", "/api/users"}})->count, clients * each);
  EXPECT_EQ(page.value("vemra_http_connections_total"), connections_before + clients);
  EXPECT_EQ(page.value("vemra_db_statements_total", {{"kind", "query"}, {"outcome", "ok"}}), clients * each);
}

TEST(Metrics, PaymentCallsAreCountedByOutcome) {
  // Nothing listens on the payment service's port here: the call fails at sending.
  CountingServer s;
  const RawReply reply = ask(s.server.port(), http_request("GET", "/api/pay", "Cookie: totalPrice=10\r\n"));
  EXPECT_EQ(reply.status, 500);
  const Exposition page = s.scrape();
  EXPECT_EQ(page.value("vemra_payment_calls_total", {{"endpoint", "/pay"}, {"outcome", "sending"}}), 1);
  // The series must be present and read 0; an absent one would fail this comparison.
  EXPECT_EQ(page.value("vemra_payment_calls_total", {{"endpoint", "/pay"}, {"outcome", "ok"}}), 0);
  EXPECT_EQ(histogram(page, "vemra_payment_call_duration_seconds", {{"endpoint", "/pay"}})->count, 1);
  EXPECT_EQ(histogram(page, "vemra_payment_call_duration_seconds", {{"endpoint", "/check_pay"}})->count, 0);
}

// The Date field's value is the one byte that may differ between two servers.
std::string without_date(const std::string& raw) {
  // The field is replaced, not removed, so a reply with a Date still differs from one without.
  return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
}

TEST(Metrics, RepliesOnPortAreTheSameByteForByteWithCountingOnOrOff) {
  CountingServer counted;
  ServerProcess plain;
  const std::vector<std::string> requests = {
      http_request("GET", "/api/users"),
      preflight,
      http_request("GET", "/api/users", "Origin: http://shop.example\r\n"),
      register_request("b@shop.ru", "pw"),
      register_request("b@shop.ru", "pw"),
      login_request("b@shop.ru", "wrong"),
      http_request("GET", "/api/users"),
      http_request("POST", "/api/users"),
      http_request("GET", "/api//users?a=1"),
      http_request("GET", "/metrics"),
      "GET / HTTP/1.1\r\n\r\n",
  };
  // Both servers get each request before the next is sent, so their databases change in step: the
  // first registration, the repeated one and the wrong password meet the same state on either
  // side.
  for (const std::string& request : requests) {
    const RawReply a = ask(counted.server.port(), request);
    const RawReply b = ask(plain.port(), request);
    // Two empty replies would compare equal, so a real status is required first.
    ASSERT_NE(a.status, 0) << request;
    EXPECT_EQ(without_date(a.raw), without_date(b.raw)) << request;
  }
}

}  // namespace
}  // namespace vemra::testing
