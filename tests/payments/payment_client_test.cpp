#include "payments/payment_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/base/wait.hpp"
#include "frame/io/io_executor.hpp"
#include "payments/fake_payment_service.hpp"

namespace vemra::payments {
namespace {

using ::testing::UnorderedElementsAre;
using vemra::testing::FakePaymentService;
using vemra::testing::FakeReply;
using vemra::testing::gzipped;
using vemra::testing::http_reply;
using vemra::testing::RecordedRequest;

constexpr const char* payment_id = "0b6f3f2e-8c1d-4f5a-9e7b-2d4c6a8e0f13";

// Runs a call to its end, as a handler on an I/O thread of its own would.
template <class T>
T wait(Task<T> call) {
  return frame::run_to_end(std::move(call));
}

// A client of its own per test, so that one test's kept connections never reach the next.
std::unique_ptr<PaymentClient> fresh_client(ClientLimits limits = {}) { return std::make_unique<PaymentClient>(limits); }

FakePaymentService::Script always(FakeReply reply) {
  return [reply](const RecordedRequest&, int) { return reply; };
}

TEST(PaymentClient, PostsPayWithExactlyTheDeclaredFieldsAndBody) {
  FakePaymentService service(always(http_reply(200, R"({"message":"ok","redir_url":"http://pay/1"})")));
  auto client = fresh_client();

  auto reply = wait(client->requestPayment(payment_id, 1500));

  ASSERT_TRUE(reply.ok()) << reply.error().reason;
  EXPECT_EQ(reply->Message, "ok");
  EXPECT_EQ(reply->URL, "http://pay/1");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "POST /pay HTTP/1.1");
  EXPECT_THAT(r.field_names(),
              UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding", "Content-Type", "Content-Length"));
  EXPECT_EQ(r.field("Host"), "127.0.0.1:5000");
  EXPECT_EQ(r.field("User-Agent"), "vemra-api/1.0");
  EXPECT_EQ(r.field("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.field("Content-Type"), "application/json");
  const std::string body = std::string(R"({"id":")") + payment_id + R"(","sum":1500})";
  EXPECT_EQ(r.field("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.body, body);
}

TEST(PaymentClient, PostsCheckPayWithTheIdentifier) {
  FakePaymentService service(always(http_reply(200, R"({"mes":"OK"})")));
  auto client = fresh_client();

  auto reply = wait(client->checkPayment(payment_id));

  ASSERT_TRUE(reply.ok()) << reply.error().reason;
  EXPECT_EQ(reply->Mes, "OK");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/check_pay");
  EXPECT_EQ(requests[0].body, std::string(R"({"uuid":")") + payment_id + R"("})");
}

TEST(PaymentClient, EnvironmentProxiesNeverApply) {
  FakePaymentService service(always(http_reply(200, R"({"mes":"OK"})")));
  auto client = fresh_client();
  // A proxy that does not exist: going through it would fail the call.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
  auto reply = wait(client->checkPayment(payment_id));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);

  ASSERT_TRUE(reply.ok()) << reply.error().reason;
  EXPECT_EQ(service.requests().at(0).target, "/check_pay");
}

TEST(PaymentClient, AmountsThatJsonCannotHoldFailBeforeAnythingIsSent) {
  FakePaymentService service(always(http_reply(200, "{}")));
  auto client = fresh_client();
  for (double amount : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()}) {
    auto reply = wait(client->requestPayment(payment_id, amount));
    ASSERT_FALSE(reply.ok()) << amount;
    EXPECT_EQ(reply.error().stage, CallStage::request_body) << amount;
  }
  EXPECT_EQ(service.connections_accepted(), 0);
}

TEST(PaymentClient, TheReplyStatusPlaysNoPart) {
  for (int status : {200, 201, 404, 500}) {
    FakePaymentService service(always(http_reply(status, R"({"mes":"OK"})")));
    auto reply = wait(fresh_client()->checkPayment(payment_id));
    ASSERT_TRUE(reply.ok()) << status;
    EXPECT_EQ(reply->Mes, "OK") << status;
  }
}

struct BodyCase {
  const char* body;
  bool read;
  const char* mes;
};

TEST(PaymentClient, ReadsTheFirstJsonValueOfTheBody) {
  const BodyCase cases[] = {
      {R"({"mes":"OK"})", true, "OK"},
      {R"({"mes":"OK"} and then some text)", true, "OK"},
      {R"({"mes":"OK"}{"mes":"no"})", true, "OK"},
      {R"({"MES":"OK","other":[1,2]})", true, "OK"},
      {"null", true, ""},
      {"{}", true, ""},
      {R"({"mes":null})", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"Internal Server Error", false, ""},
      {R"({"mes":"OK")", false, ""},
      {"[]", false, ""},
      {R"("OK")", false, ""},
      {R"({"mes":5})", false, ""},
  };
  for (const BodyCase& c : cases) {
    FakePaymentService service(always(http_reply(200, c.body)));
    auto reply = wait(fresh_client()->checkPayment(payment_id));
    ASSERT_EQ(reply.ok(), c.read) << c.body;
    if (c.read) {
      EXPECT_EQ(reply->Mes, c.mes) << c.body;
    } else {
      EXPECT_EQ(reply.error().stage, CallStage::reply_reading) << c.body;
    }
  }
}

TEST(PaymentClient, DecodesGzipInAnyLetterCaseAndReadsOtherCodingsUnaltered) {
  const std::string json = R"({"message":"m","redir_url":"http://pay/gz"})";
  struct Case {
    std::string fields;
    std::string body;
    bool read;
  } cases[] = {
      {"Content-Encoding: gzip\r\n", gzipped(json), true},
      {"Content-Encoding: GZip\r\n", gzipped(json), true},
      {"Content-Encoding: deflate\r\n", json, true},
      {"Content-Encoding: identity\r\n", json, true},
      {"", json, true},
      {"Content-Encoding: gzip\r\n", "not gzip at all", false},
      {"Content-Encoding: gzip\r\n", gzipped(json).substr(0, 15), false},
  };
  for (const Case& c : cases) {
    FakePaymentService service(always(http_reply(200, c.body, c.fields)));
    auto reply = wait(fresh_client()->requestPayment(payment_id, 1));
    ASSERT_EQ(reply.ok(), c.read) << c.fields;
    if (c.read) {
      EXPECT_EQ(reply->URL, "http://pay/gz") << c.fields;
    } else {
      EXPECT_EQ(reply.error().stage, CallStage::reply_reading) << c.fields;
    }
  }
}

TEST(PaymentClient, ReadsAChunkedGzipBody) {
  const std::string packed = gzipped(R"({"mes":"OK"})");
  const std::string half = packed.substr(0, packed.size() / 2), rest = packed.substr(packed.size() / 2);
  auto hex = [](std::size_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  FakeReply reply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(half.size()) +
                  "\r\n" + half + "\r\n" + hex(rest.size()) + "\r\n" + rest + "\r\n0\r\n\r\n"};
  FakePaymentService service(always(reply));
  auto answer = wait(fresh_client()->checkPayment(payment_id));
  ASSERT_TRUE(answer.ok()) << answer.error().reason;
  EXPECT_EQ(answer->Mes, "OK");
}

// Redirects the first request to /next and answers that one with a fitting object.
FakePaymentService::Script redirect_once(int status) {
  return [status](const RecordedRequest&, int index) {
    if (index == 0) return http_reply(status, "moved", "Location: /next\r\n");
    return http_reply(200, R"({"mes":"OK"})");
  };
}

TEST(PaymentClient, AfterMovedFoundOrSeeOtherTheFollowUpIsAGetWithoutBody) {
  for (int status : {301, 302, 303}) {
    FakePaymentService service(redirect_once(status));
    auto client = fresh_client();
    auto reply = wait(client->checkPayment(payment_id));
    ASSERT_TRUE(reply.ok()) << status;
    EXPECT_EQ(reply->Mes, "OK") << status;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    const RecordedRequest& follow_up = requests[1];
    EXPECT_EQ(follow_up.method, "GET") << status;
    EXPECT_EQ(follow_up.target, "/next") << status;
    EXPECT_THAT(follow_up.field_names(), UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding"))
        << status;
    EXPECT_EQ(follow_up.body, "") << status;
    // The next call on the same kept handle is a POST again.
    ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok()) << status;
    ASSERT_EQ(service.requests().size(), 3u) << status;
    EXPECT_EQ(service.requests()[2].method, "POST") << status;
    EXPECT_EQ(service.requests()[2].body, requests[0].body) << status;
  }
}

TEST(PaymentClient, AfterTemporaryOrPermanentRedirectThePostIsRepeatedWithItsBody) {
  for (int status : {307, 308}) {
    FakePaymentService service(redirect_once(status));
    auto reply = wait(fresh_client()->checkPayment(payment_id));
    ASSERT_TRUE(reply.ok()) << status;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1].method, "POST") << status;
    EXPECT_EQ(requests[1].target, "/next") << status;
    EXPECT_EQ(requests[1].body, requests[0].body) << status;
    EXPECT_EQ(requests[1].field("Content-Type"), "application/json") << status;
    EXPECT_EQ(requests[1].field("Content-Length"), requests[0].field("Content-Length")) << status;
  }
}

TEST(PaymentClient, OtherRedirectStatusesAndRedirectsWithoutLocationAreFinalReplies) {
  const FakeReply finals[] = {http_reply(300, R"({"mes":"OK"})", "Location: /next\r\n"),
                              http_reply(304, "", "Location: /next\r\n"), http_reply(302, R"({"mes":"OK"})")};
  for (const FakeReply& final_reply : finals) {
    FakePaymentService service(always(final_reply));
    auto reply = wait(fresh_client()->checkPayment(payment_id));
    EXPECT_EQ(service.requests().size(), 1u) << final_reply.bytes;
    (void)reply;
  }
}

// Redirects the first `redirects` requests, then answers.
FakePaymentService::Script redirect_times(int redirects) {
  return [redirects](const RecordedRequest&, int index) {
    if (index < redirects) return http_reply(302, "", "Location: /again\r\n");
    return http_reply(200, R"({"mes":"OK"})");
  };
}

TEST(PaymentClient, FollowsNineRedirectsAndFailsAtTheTenth) {
  {
    FakePaymentService service(redirect_times(9));
    auto reply = wait(fresh_client()->checkPayment(payment_id));
    ASSERT_TRUE(reply.ok()) << reply.error().reason;
    EXPECT_EQ(reply->Mes, "OK");
    EXPECT_EQ(service.requests().size(), 10u);
  }
  {
    FakePaymentService service(redirect_times(1000));
    auto reply = wait(fresh_client()->checkPayment(payment_id));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().stage, CallStage::sending);
    EXPECT_EQ(service.requests().size(), 10u);
  }
}

// Hostile Location values, over the socket: the follow-up's request line holds a target that RFC
// 9112 allows, or the redirect is refused as a sending failure and nothing more is sent. (Beast
// already refuses a reply head with control bytes other than the tab in a field.) None of these
// names a host to look up: the thread count test below relies on no lookup in this binary.
TEST(PaymentClient, ARedirectsLocationGoesIntoTheRequestLineEncodedOrNotAtAll) {
  struct Case {
    std::string location;
    const char* request_line;  // nullptr: refused
  } cases[] = {
      {"/b c\td", nullptr},
      {"/b c", "POST /b%20c HTTP/1.1"},
      {"/caf\xc3\xa9?q=\xc3\xa9 x", "POST /caf%C3%A9?q=%C3%A9%20x HTTP/1.1"},
      {"/a\\b\"<x>", "POST /a%5Cb%22%3Cx%3E HTTP/1.1"},
      {"/../../next#frag ment", "POST /next HTTP/1.1"},
      {"http://127.0.0.1:5000/x y", "POST /x%20y HTTP/1.1"},
      {"//127.0.0.1:5000/n", "POST /n HTTP/1.1"},
      {"https://127.0.0.1:5000/n", nullptr},
      {"//user@127.0.0.1:5000/n", nullptr},
      {"///n", nullptr},
      {"//127.0.0.1:5000\xc3\xa9/n", nullptr},
      {"/a\x01", nullptr},
  };
  for (const Case& c : cases) {
    FakePaymentService service([&c](const RecordedRequest&, int index) {
      if (index == 0) return http_reply(307, "", "Location: " + c.location + "\r\n");
      return http_reply(200, R"({"mes":"OK"})");
    });
    auto reply = wait(fresh_client()->checkPayment(payment_id));
    const auto requests = service.requests();
    if (!c.request_line) {
      ASSERT_FALSE(reply.ok()) << c.location;
      EXPECT_EQ(reply.error().stage, CallStage::sending) << c.location;
      EXPECT_EQ(requests.size(), 1u) << c.location;
      continue;
    }
    ASSERT_TRUE(reply.ok()) << c.location << ": " << reply.error().reason;
    ASSERT_EQ(requests.size(), 2u) << c.location;
    EXPECT_EQ(requests[1].head.substr(0, requests[1].head.find("\r\n")), c.request_line) << c.location;
    EXPECT_EQ(requests[1].body, requests[0].body) << c.location;
  }
}

// A redirect that names nowhere, with an empty Location, is the final reply, as one without it is.
TEST(PaymentClient, ARedirectWithAnEmptyLocationIsTheFinalReply) {
  FakePaymentService service(always(http_reply(302, R"({"mes":"OK"})", "Location: \r\n")));
  auto reply = wait(fresh_client()->checkPayment(payment_id));
  ASSERT_TRUE(reply.ok()) << reply.error().reason;
  EXPECT_EQ(reply->Mes, "OK");
  EXPECT_EQ(service.requests().size(), 1u);
}

// This process's threads, less the fake service's (its threads are named, and its connections'
// threads take the name from its acceptor).
int threads_of_this_process_but_the_service() {
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != vemra::testing::fake_service_thread_name) ++threads;
  }
  return threads;
}

// The service's own address is numeric and localhost stands for the loopback addresses: calls,
// redirects to either included, look up no name, so Asio's resolver never starts its thread.
TEST(PaymentClient, CallsToTheLoopbackHostStartNoThread) {
  FakePaymentService service([](const RecordedRequest& r, int) {
    if (r.target == "/check_pay") return http_reply(307, "", "Location: http://localhost:5000/by-name\r\n");
    if (r.target == "/by-name") return http_reply(308, "", "Location: http://LOCALHOST:5000/in-capitals\r\n");
    if (r.target == "/in-capitals") return http_reply(307, "", "Location: http://127.0.0.1:5000/by-number\r\n");
    return http_reply(200, R"({"mes":"OK"})");
  });
  auto client = fresh_client();
  ASSERT_TRUE(wait(client->requestPayment(payment_id, 1)).ok());
  const int threads_before = threads_of_this_process_but_the_service();

  auto reply = wait(client->checkPayment(payment_id));
  ASSERT_TRUE(reply.ok()) << reply.error().reason;
  EXPECT_EQ(threads_of_this_process_but_the_service(), threads_before);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].target, "/by-name");
  EXPECT_EQ(requests[2].field("Host"), "localhost:5000");
  EXPECT_EQ(requests[3].target, "/in-capitals");
  EXPECT_EQ(requests[3].field("Host"), "localhost:5000");
  EXPECT_EQ(requests[4].target, "/by-number");
  EXPECT_EQ(requests[4].field("Host"), "127.0.0.1:5000");
}

TEST(PaymentClient, NothingListeningIsASendingFailure) {
  auto reply = wait(fresh_client()->checkPayment(payment_id));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().stage, CallStage::sending);
}

// A call's sockets need an I/O thread; a home with none (wait_for's) is refused plainly, before
// anything is sent, instead of being taken for one.
TEST(PaymentClient, AHomeWithoutAnIoThreadIsRefused) {
  EXPECT_THROW(wait_for(fresh_client()->checkPayment(payment_id)), std::logic_error);
}

TEST(PaymentClient, NoUsableReplyHeadIsASendingFailure) {
  const FakeReply replies[] = {
      {"", FakeReply::Then::close},                                 // closed without a word
      {"garbage without a status line\r\n\r\n", FakeReply::Then::close},  // not HTTP
      {"HTTP/1.1 200 OK\r\nContent-Len", FakeReply::Then::close},   // head cut short
  };
  for (const FakeReply& r : replies) {
    FakePaymentService service(always(r));
    auto reply = wait(fresh_client()->checkPayment(payment_id));
    ASSERT_FALSE(reply.ok()) << r.bytes;
    EXPECT_EQ(reply.error().stage, CallStage::sending) << r.bytes;
  }
}

TEST(PaymentClient, AServiceThatStopsAnsweringIsCutOffByTheCallLimit) {
  ClientLimits limits;
  limits.call_limit = std::chrono::milliseconds(300);
  struct Case {
    FakeReply reply;
    bool read;
    CallStage stage;
  } cases[] = {
      // Accepts, reads the request and never answers: no reply head.
      {{"", FakeReply::Then::hang}, false, CallStage::sending},
      // A head and half a body: the reply is there, its body never ends.
      {{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"mes\":", FakeReply::Then::hang}, false,
       CallStage::reply_reading},
      // The first value is complete; what never comes after it is not examined.
      {{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"mes\":\"OK\"}", FakeReply::Then::hang}, true, CallStage::sending},
  };
  for (const Case& c : cases) {
    FakePaymentService service(always(c.reply));
    auto reply = wait(fresh_client(limits)->checkPayment(payment_id));
    ASSERT_EQ(reply.ok(), c.read) << c.reply.bytes;
    if (c.read) {
      EXPECT_EQ(reply->Mes, "OK");
    } else {
      EXPECT_EQ(reply.error().stage, c.stage) << c.reply.bytes;
    }
  }
}

TEST(PaymentClient, ABodyCutShortByTheServiceIsAReadingFailure) {
  FakePaymentService service(always({"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"mes\":", FakeReply::Then::close}));
  auto reply = wait(fresh_client()->checkPayment(payment_id));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().stage, CallStage::reply_reading);
}

TEST(PaymentClient, ReusesOneKeptConnectionForCallsInTurn) {
  FakePaymentService service(always(http_reply(200, R"({"mes":"OK"})")));
  auto client = fresh_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(service.connections_accepted(), 1);
  EXPECT_EQ(client->idle_connections(), 1u);
}

TEST(PaymentClient, KeepsAtMostTwoIdleConnections) {
  constexpr int concurrent = 4;
  // Holds every reply until all four requests are in, so that four connections are open at once.
  std::promise<void> all_in;
  std::shared_future<void> released = all_in.get_future().share();
  FakePaymentService service([released](const RecordedRequest&, int) {
    released.wait();
    return http_reply(200, R"({"mes":"OK"})");
  });
  auto client = fresh_client();
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < concurrent; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return wait(client->checkPayment(payment_id)).ok(); }));
  ASSERT_TRUE(service.wait_for_requests(concurrent, std::chrono::seconds(10)));
  all_in.set_value();
  for (auto& call : calls) EXPECT_TRUE(call.get());

  EXPECT_EQ(service.connections_accepted(), concurrent);
  EXPECT_EQ(client->idle_connections(), 2u);
  EXPECT_TRUE(service.wait_for_client_closes(concurrent - 2, std::chrono::seconds(5)));
  // The two kept ones serve the next calls.
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(service.connections_accepted(), concurrent);
}

TEST(PaymentClient, ClosesAConnectionIdleForTheIdleLimit) {
  FakePaymentService service(always(http_reply(200, R"({"mes":"OK"})")));
  ClientLimits limits;
  limits.idle_limit = std::chrono::milliseconds(200);
  auto client = fresh_client(limits);
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());

  EXPECT_TRUE(service.wait_for_client_closes(1, std::chrono::seconds(5)));
  EXPECT_EQ(client->idle_connections(), 0u);
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(service.connections_accepted(), 2);
}

// A kept connection that the service closes after reading the request, without a reply: the request
// may have reached it, so it is never sent again, and the call is a sending failure.
TEST(PaymentClient, ARequestIsNeverSentASecondTime) {
  FakePaymentService service([](const RecordedRequest&, int index) {
    if (index == 0) return http_reply(200, R"({"mes":"OK"})");
    return FakeReply{"", FakeReply::Then::close};
  });
  auto client = fresh_client();
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  ASSERT_EQ(client->idle_connections(), 1u);

  auto reply = wait(client->requestPayment(payment_id, 10));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().stage, CallStage::sending);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/pay");
  EXPECT_EQ(service.connections_accepted(), 1);
}

// A service (or a forwarder in front of it) that closes every connection right after its reply,
// without saying so in Connection: a connection handed on from one call to the next is found
// closed before anything is sent on it and replaced, so every call goes through, each request
// reaching the service exactly once.
TEST(PaymentClient, AServiceClosingEveryConnectionUnannouncedServesEveryCallOnce) {
  constexpr int concurrent = 16;
  constexpr int calls_each = 25;
  FakePaymentService service(always({http_reply(200, R"({"mes":"OK"})").bytes, FakeReply::Then::close}));
  auto client = fresh_client();
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int c = 0; c < concurrent; ++c) {
    callers.push_back(std::async(std::launch::async, [&, c] {
      std::vector<std::string> failures;
      for (int i = 0; i < calls_each; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%06d%06d", c, i);
        auto reply = wait(client->checkPayment(id));
        if (!reply.ok()) failures.push_back(std::string(id) + ": " + reply.error().reason);
      }
      return failures;
    }));
  }
  std::vector<std::string> failures;
  for (auto& caller : callers)
    for (std::string& failure : caller.get()) failures.push_back(std::move(failure));
  EXPECT_THAT(failures, ::testing::IsEmpty());

  std::map<std::string, int> received;
  for (const RecordedRequest& r : service.requests()) ++received[r.body];
  EXPECT_EQ(received.size(), static_cast<std::size_t>(concurrent * calls_each));
  for (const auto& [body, times] : received) EXPECT_EQ(times, 1) << body;
}

// A kept connection the service has closed unannounced tells the client that it closes them after
// its replies: for the idle limit no connection to it is kept, so none can cross its close with a
// request on the way; after that they are kept again.
TEST(PaymentClient, AServiceThatClosedAKeptConnectionGetsNoneKeptForTheIdleLimit) {
  FakePaymentService service([](const RecordedRequest&, int index) {
    if (index == 0) return FakeReply{http_reply(200, R"({"mes":"OK"})").bytes, FakeReply::Then::close};
    return http_reply(200, R"({"mes":"OK"})");
  });
  ClientLimits limits;
  limits.idle_limit = std::chrono::milliseconds(1000);
  auto client = fresh_client(limits);
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  // Kept, then found closed: the call goes on a new connection, which is not kept.
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(client->idle_connections(), 0u);
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(client->idle_connections(), 0u);
  EXPECT_EQ(service.connections_accepted(), 3);

  std::this_thread::sleep_for(limits.idle_limit + std::chrono::milliseconds(100));
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(client->idle_connections(), 1u);
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(service.connections_accepted(), 4);
  EXPECT_EQ(service.requests().size(), 5u);
}

// The same within one call: a redirect on a connection that the service then closes unannounced.
TEST(PaymentClient, ARedirectsConnectionClosedUnannouncedIsReplacedForTheFollowUp) {
  FakePaymentService service([](const RecordedRequest&, int index) {
    if (index == 0) return FakeReply{http_reply(307, "", "Location: /next\r\n").bytes, FakeReply::Then::close};
    return http_reply(200, R"({"mes":"OK"})");
  });
  auto client = fresh_client();
  auto reply = wait(client->checkPayment(payment_id));
  ASSERT_TRUE(reply.ok()) << reply.error().reason;
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/next");
  EXPECT_EQ(requests[1].connection, 2);
}

TEST(PaymentClient, TheServiceClosingAfterItsReplyLeavesNothingKept) {
  FakePaymentService service(always({http_reply(200, R"({"mes":"OK"})", "Connection: close\r\n").bytes,
                                     FakeReply::Then::close}));
  auto client = fresh_client();
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(client->idle_connections(), 0u);
  ASSERT_TRUE(wait(client->checkPayment(payment_id)).ok());
  EXPECT_EQ(service.connections_accepted(), 2);
}

}  // namespace
}  // namespace vemra::payments
