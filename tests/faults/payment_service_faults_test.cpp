// The payment service down or misbehaving: /api/pay and /api/check_pay give the reply of the stage
// that failed, no payment is stored that the browser was not told of, and the server keeps
// answering other connections while a call hangs.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "faults/misbehaving_payment_service.hpp"
#include "payments/payment_client.hpp"
#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"
#include "support/sqlite_file.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

const std::string sending_failed = error_body("Ошибка при отправке запроса на сервер");
const std::string reading_failed = error_body("Ошибка при чтении ответа от сервера");
const std::string pay_url = "http://127.0.0.1:5000/page/1";
const std::map<std::string, std::string> good_bodies = {
    {"/pay", "{\"message\":\"created\",\"redir_url\":\"" + pay_url + "\"}"}, {"/check_pay", "{\"mes\":\"OK\"}"}};

// A payment the server issued earlier, so that check_pay goes as far as asking the service.
const std::string known_payment = "0b7c3f4e-9d2a-4c61-8e5f-1a2b3c4d5e6f";

std::string pay_request() { return http_request("GET", "/api/pay", "Cookie: totalPrice=1500\r\n"); }
std::string check_request() { return http_request("GET", "/api/check_pay", "Cookie: uuid=" + known_payment + "\r\n"); }

class PaymentServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(port_accepts(5000)) << "something already listens on port 5000, the payment service's port";
    ASSERT_EQ(SqliteFile(server_.dir() + "/KESTAL.db")
                  .exec("INSERT INTO pay_urls (uuid, url) VALUES ('" + known_payment + "', 'http://page')"),
              std::nullopt);
  }
  std::string stored_payments() {
    return SqliteFile(server_.dir() + "/KESTAL.db").scalar("SELECT count(*) FROM pay_urls");
  }
  void expect_refused(const RawReply& reply, const std::string& body, const char* what) {
    EXPECT_EQ(reply.status, 500) << what;
    EXPECT_EQ(reply.body, body) << what;
    EXPECT_FALSE(reply.field("Set-Cookie")) << what;
  }

  ServerProcess server_;
};

TEST_F(PaymentServiceFaults, ServiceDown) {
  expect_refused(ask(server_.port(), pay_request()), sending_failed, "pay");
  expect_refused(ask(server_.port(), check_request()), sending_failed, "check_pay");
  EXPECT_EQ(stored_payments(), "1");
  EXPECT_TRUE(server_.wait_for_output("Ошибка при отправке запроса на сервер\n", 5s));
}

struct QuickFault {
  const char* name;
  Misbehaviour behaviour;
  const char* pay_body;  // nullptr: the call succeeds
};

TEST_F(PaymentServiceFaults, ServiceBreaksOffOrAnswersNonsense) {
  const QuickFault faults[] = {
      {"close_in_head", Misbehaviour::close_in_head, "Ошибка при отправке запроса на сервер"},
      {"not_http", Misbehaviour::not_http, "Ошибка при отправке запроса на сервер"},
      {"close_in_body", Misbehaviour::close_in_body, "Ошибка при чтении ответа от сервера"},
      {"not_json", Misbehaviour::not_json, "Ошибка при чтении ответа от сервера"},
  };
  for (const QuickFault& fault : faults) {
    MisbehavingPaymentService service({{"/pay", fault.behaviour}, {"/check_pay", fault.behaviour}}, good_bodies);
    expect_refused(ask(server_.port(), pay_request()), error_body(fault.pay_body), fault.name);
    expect_refused(ask(server_.port(), check_request()), error_body(fault.pay_body), fault.name);
    EXPECT_EQ(stored_payments(), "1") << fault.name;
  }
}

TEST_F(PaymentServiceFaults, SlowServiceIsWaitedFor) {
  MisbehavingPaymentService service({{"/pay", Misbehaviour::slow}, {"/check_pay", Misbehaviour::slow}}, good_bodies);
  // A dripping reply takes seconds, more under sanitizers on a loaded machine: wait past the
  // client's own call limit.
  constexpr auto slow_reply_within = std::chrono::seconds(90);
  const RawReply paid = ask(server_.port(), pay_request(), slow_reply_within);
  EXPECT_EQ(paid.status, 200);
  ASSERT_TRUE(paid.body.starts_with("UUID: ")) << paid.body;
  const std::string payment = paid.body.substr(6, 36);
  EXPECT_EQ(paid.body, "UUID: " + payment + "\nURL: " + pay_url);
  EXPECT_TRUE(paid.field("Set-Cookie").value_or("").starts_with("uuid=" + payment + "; Expires="));
  EXPECT_EQ(stored_payments(), "2");

  const RawReply checked = ask(server_.port(), check_request(), slow_reply_within);
  EXPECT_EQ(checked.status, 200);
  EXPECT_EQ(checked.body, "OK");
}

// A service (or a forwarder in front of it) that closes every connection right after its reply
// without saying so: the connections the server keeps are found closed before a request goes out
// on them and replaced, so under concurrent load every payment goes through, each registered once.
TEST_F(PaymentServiceFaults, ServiceClosingAfterEveryReplyUnannouncedLosesNoPayment) {
  constexpr int concurrent = 16;
  constexpr int payments_each = 25;
  MisbehavingPaymentService service(
      {{"/pay", Misbehaviour::close_after_reply}, {"/check_pay", Misbehaviour::close_after_reply}}, good_bodies);
  const int port = server_.port();
  std::vector<std::future<int>> payers;
  for (int p = 0; p < concurrent; ++p) {
    payers.push_back(std::async(std::launch::async, [&] {
      int refused = 0;
      for (int i = 0; i < payments_each; ++i)
        if (ask(port, pay_request()).status != 200) ++refused;
      return refused;
    }));
  }
  int refused = 0;
  for (auto& payer : payers) refused += payer.get();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(service.requests_received(), concurrent * payments_each);
  EXPECT_EQ(stored_payments(), std::to_string(1 + concurrent * payments_each));
  EXPECT_EQ(ask(port, check_request()).body, "OK");
}

// A service that accepts and then never finishes: each call ends at the client's call limit, as a
// sending failure when no head came and a reading failure when the body stopped part-way. Until
// then the server answers everyone else.
TEST_F(PaymentServiceFaults, HungServiceHoldsOnlyItsOwnCalls) {
  const auto call_limit = payments::ClientLimits{}.call_limit;
  const auto reply_within = std::chrono::duration_cast<std::chrono::milliseconds>(call_limit + 30s);
  MisbehavingPaymentService service(
      {{"/pay", Misbehaviour::hang_before_head}, {"/check_pay", Misbehaviour::hang_in_body}}, good_bodies);
  const int port = server_.port();
  auto paid = std::async(std::launch::async, [&] { return ask(port, pay_request(), reply_within); });
  auto checked = std::async(std::launch::async, [&] { return ask(port, check_request(), reply_within); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (service.requests_received() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(service.requests_received(), 2) << "the calls never reached the service";

  // Both calls are under way; other connections get full service meanwhile.
  const RawReply registered = ask(port, register_request("waiting@shop.ru", "pw"));
  EXPECT_EQ(registered.status, 201);
  const RawReply listed = ask(port, http_request("GET", "/api/users"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[{\"id\":1,\"email\":\"waiting@shop.ru\",\"password\":\"\"}]\n");
  EXPECT_EQ(ask(port, order_request(random_uuid(), {{1, "Tea", 2.5, 3}})).body, "OK");
  EXPECT_EQ(ask(port, http_request("GET", "/nothing")).status, 404);
  EXPECT_EQ(paid.wait_for(0s), std::future_status::timeout) << "the hung pay call ended before the others";
  EXPECT_EQ(checked.wait_for(0s), std::future_status::timeout) << "the hung check call ended before the others";

  expect_refused(paid.get(), sending_failed, "pay");
  expect_refused(checked.get(), reading_failed, "check_pay");
  EXPECT_EQ(stored_payments(), "1");
  EXPECT_TRUE(server_.running());
}

}  // namespace
}  // namespace vemra::testing
