// The stand-in payment service: its book, its answers in process, and the program itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "payment_book.hpp"
#include "service_routes.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace vemra::payment_service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The body is set before prepare_payload, which derives Content-Length from it; the other order
// would declare the length of an empty body. 11 is HTTP/1.1.
Request request(http::verb method, std::string target, std::string body = "") {
  Request r{method, target, 11};
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

// Passes built requests straight to the routes, with no socket between. GoogleTest makes a new
// fixture for each test, so no payment carries over from one to the next.
class StandInRoutes : public ::testing::Test {
 protected:
  PaymentBook book;
  // Declared after book because members are initialised in declaration order and this one takes
  // book. The address has no trailing slash: links are expected as this text followed by /pay/ and
  // the identifier.
  ServiceRoutes routes{book, "http://127.0.0.1:5000"};
  Response ask(http::verb method, std::string target, std::string body = "") {
    return routes.answer(request(method, std::move(target), std::move(body)));
  }
};

// Takes one payment from registered through not paid to paid. The steps share one book, so their
// order matters.
TEST_F(StandInRoutes, RegistersShowsAndConfirmsAPayment) {
  Response registered = ask(http::verb::post, "/pay", R"({"id":"p-1","sum":1500})");
  EXPECT_EQ(registered.result(), http::status::ok);
  EXPECT_EQ(registered.body(), R"({"message":"payment registered","redir_url":"http://127.0.0.1:5000/pay/p-1"})");
  EXPECT_EQ(ask(http::verb::post, "/check_pay", R"({"uuid":"p-1"})").body(), R"({"mes":"NOT PAID"})");

  Response page = ask(http::verb::get, "/pay/p-1");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_THAT(page.body(), HasSubstr("Amount: 1500"));
  EXPECT_THAT(page.body(), HasSubstr(R"(<form method="post" action="/pay/p-1/confirm"><button type="submit">Pay</button>)"));
  EXPECT_THAT(page.body(), HasSubstr("in memory"));

  Response pressed = ask(http::verb::post, "/pay/p-1/confirm");
  // A 303 makes the browser fetch the page with GET, so reloading it does not send the
  // confirmation again.
  EXPECT_EQ(pressed.result(), http::status::see_other);
  EXPECT_EQ(pressed[http::field::location], "/pay/p-1");
  EXPECT_EQ(ask(http::verb::post, "/check_pay", R"({"uuid":"p-1"})").body(), R"({"mes":"OK"})");
  Response paid = ask(http::verb::get, "/pay/p-1");
  EXPECT_THAT(paid.body(), HasSubstr("Paid."));
  EXPECT_THAT(paid.body(), Not(HasSubstr("<form")));
}

// In the address the special characters are percent-encoded, the slash as %2F so that the
// identifier stays one path segment; the page request must decode them to find the payment. On the
// page the same text is HTML-escaped instead, and slash and space stay as they are.
TEST_F(StandInRoutes, EscapesTheIdentifierInAddressAndPage) {
  Response registered = ask(http::verb::post, "/pay", R"({"id":"<b>&\"x y/","sum":-2.5})");
  EXPECT_THAT(registered.body(), HasSubstr("/pay/%3Cb%3E%26%22x%20y%2F"));
  Response page = ask(http::verb::get, "/pay/%3Cb%3E%26%22x%20y%2F");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_THAT(page.body(), HasSubstr("&lt;b&gt;&amp;&quot;x y/"));
  EXPECT_THAT(page.body(), HasSubstr("Amount: -2.5"));
  EXPECT_THAT(page.body(), Not(HasSubstr("<b>")));
}

TEST_F(StandInRoutes, RefusesWhatItCannotUse) {
  EXPECT_EQ(ask(http::verb::post, "/pay", "not json").result(), http::status::bad_request);
  EXPECT_EQ(ask(http::verb::post, "/pay", R"({"sum":1})").result(), http::status::bad_request);
  EXPECT_EQ(ask(http::verb::post, "/pay", R"({"id":")" + std::string(129, 'a') + R"(","sum":1})").result(),
            http::status::bad_request);
  // Together with the 129 characters refused above, this pins the limit from both sides: 128 is
  // still accepted.
  EXPECT_EQ(ask(http::verb::post, "/pay", R"({"id":")" + std::string(128, 'a') + R"(","sum":1})").result(),
            http::status::ok);
  EXPECT_EQ(ask(http::verb::get, "/pay").result(), http::status::method_not_allowed);
  EXPECT_EQ(ask(http::verb::post, "/check_pay", "[").result(), http::status::bad_request);
  EXPECT_EQ(ask(http::verb::post, "/check_pay", R"({"uuid":"nobody"})").body(), R"({"mes":"UNKNOWN PAYMENT"})");
  EXPECT_EQ(ask(http::verb::get, "/pay/nobody").result(), http::status::not_found);
  EXPECT_EQ(ask(http::verb::post, "/pay/nobody/confirm").result(), http::status::not_found);
  // zz is not a pair of hex digits, so the segment has no decoded form; the answer is the same 404
  // as for an unknown payment.
  EXPECT_EQ(ask(http::verb::get, "/pay/%zz").result(), http::status::not_found);
  EXPECT_EQ(ask(http::verb::get, "/elsewhere").result(), http::status::not_found);
}

TEST(PaymentBook, DropsTheOldestPaymentBeyondItsCapacity) {
  PaymentBook book(3);
  for (const char* id : {"a", "b", "c"}) book.add(id, 1);
  book.mark_paid("a");
  book.add("a", 99);  // registered again: unchanged
  EXPECT_TRUE(book.find("a")->paid);
  EXPECT_EQ(book.find("a")->amount, 1);
  // With three held, the fourth pushes out a: neither being paid nor being added again moved it
  // from its place as the oldest.
  book.add("d", 4);
  EXPECT_EQ(book.size(), 3u);
  EXPECT_FALSE(book.find("a"));
  EXPECT_TRUE(book.find("b") && book.find("c") && book.find("d"));
}

TEST(PaymentServiceProgram, ListensOnTheChosenPortAndStopsOnInterrupt) {
  testing::ServerOptions options;
  options.binary = testing::payments_binary();
  const int port = testing::free_port();
  options.env["PORT"] = std::to_string(port);
  options.env["VEMRA_PAYMENTS_PORT"] = std::to_string(port);
  testing::ServerProcess service(options);
  EXPECT_THAT(service.standard_output(), HasSubstr("listening on http://127.0.0.1:" + std::to_string(port)));

  auto pay = testing::exchange(port, testing::http_request("POST", "/pay", "", R"({"id":"x","sum":1})"));
  ASSERT_TRUE(pay);
  EXPECT_EQ(pay->status, 200);
  EXPECT_EQ(pay->body, R"({"message":"payment registered","redir_url":"http://127.0.0.1:)" + std::to_string(port) +
                           R"(/pay/x"})");
  // A body beyond the limit is not read: the connection is closed without a reply.
  testing::RawConnection big(port);
  // 65536 + 1 = 65537 bytes, one more than 64 KiB.
  big.send(testing::http_request("POST", "/pay", "", std::string(64 * 1024 + 1, ' ')));
  EXPECT_TRUE(big.closed_by_server());

  ::kill(service.pid(), SIGINT);
  EXPECT_EQ(service.wait_exit(std::chrono::seconds(5)), 0);
}

TEST(PaymentServiceProgram, RefusesAPortThatIsNoNumber) {
  testing::ServerOptions options;
  options.binary = testing::payments_binary();
  // 50x begins with a valid number, so a parser that stops at the first letter and takes 50 would
  // fail here.
  options.env["VEMRA_PAYMENTS_PORT"] = "50x";
  // The program is expected to exit with 2 instead of listening, so there is no listening port to
  // wait for.
  options.wait_until_listening = false;
  testing::ServerProcess service(options);
  EXPECT_EQ(service.wait_exit(std::chrono::seconds(5)), 2);
  EXPECT_THAT(service.standard_error(), HasSubstr("VEMRA_PAYMENTS_PORT"));
}

}  // namespace
}  // namespace vemra::payment_service
