// PostgreSQL stopped and started again under a load of orders through the balancer: the usual
// 500 while it is down, normal service once it is back, and nothing restarted.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "support/cluster.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

enum Phase { up, down, back };

struct Sent {
  std::string uuid;
  Phase sent_in = up;
  Phase answered_in = up;
  std::optional<RawReply> reply;
  bool acknowledged() const { return reply && reply->status == 200 && reply->body == "OK"; }
};

// The failures a request may meet here: the order row cannot be written, or the server went away
// after it, at the line or at the commit (which answers like a failing line).
const std::string order_row_failed = error_body("Ошибка при сохранении данных в базу данных 1");
const std::string order_line_failed = error_body("Ошибка при сохранении данных в базу данных 2");

bool usual_reply(const Sent& order) {
  if (order.acknowledged()) return true;
  return order.reply && order.reply->status == 500 &&
         (order.reply->body == order_row_failed || order.reply->body == order_line_failed);
}

TEST(ClusterPostgresRestart, OrdersGetTheUsual500WhileItIsDownAndSucceedOnceItIsBack) {
  Cluster cluster({.apis = 3});
  constexpr int clients = 4;
  // Each phase lasts until this many replies came back in it (bounded: the load stops after the
  // last phase, or after max_orders per client whatever happens).
  constexpr int replies_per_phase = 40;
  constexpr int max_orders = 1000;

  std::atomic<Phase> phase{up};
  std::atomic<bool> stop{false};
  std::atomic<int> replies_in[3] = {0, 0, 0};
  std::atomic<int> clients_done{0};
  std::vector<std::vector<Sent>> sent(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int j = 0; j < max_orders && !stop; ++j) {
        Sent order{random_uuid(), phase.load()};
        order.reply = exchange(cluster.port(), order_request(order.uuid, {{1, "Tea", 2.5, 1}}));
        order.answered_in = phase.load();
        if (order.sent_in == order.answered_in) ++replies_in[order.sent_in];
        sent[c].push_back(std::move(order));
      }
      ++clients_done;
    });
  }
  auto wait_for_replies = [&](Phase in) {
    while (replies_in[in] < replies_per_phase && clients_done < clients)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  wait_for_replies(up);
  cluster.postgres().stop();
  phase = down;
  wait_for_replies(down);
  phase = back;  // set before the start: a reply counted as "down" was answered while it was down
  cluster.postgres().start();
  wait_for_replies(back);
  stop = true;
  for (auto& thread : threads) thread.join();

  int acknowledged_down = 0;
  for (const auto& client : sent) {
    for (const Sent& order : client) {
      // No process died and the balancer retried nothing: every reply is one of the two.
      EXPECT_TRUE(usual_reply(order)) << (order.reply ? order.reply->raw : "no reply");
      if (order.sent_in == down && order.answered_in == down && order.acknowledged()) ++acknowledged_down;
    }
  }
  EXPECT_EQ(acknowledged_down, 0) << "orders acknowledged while PostgreSQL was down";
  EXPECT_GE(replies_in[down].load(), replies_per_phase);

  // Back to normal without a restart: once each process has replaced the connections the server
  // dropped, every order is recorded again.
  constexpr int attempts = 100;
  constexpr int in_a_row = 30;
  int consecutive = 0;
  for (int i = 0; i < attempts && consecutive < in_a_row; ++i) {
    auto reply = exchange(cluster.port(), order_request(random_uuid(), {{1, "Tea", 2.5, 1}}));
    consecutive = reply && reply->status == 200 ? consecutive + 1 : 0;
  }
  EXPECT_EQ(consecutive, in_a_row) << "no run of " << in_a_row << " recorded orders after PostgreSQL came back";
  for (int i = 1; i <= cluster.api_count(); ++i) EXPECT_TRUE(cluster.api(i).running()) << "API process " << i;

  // Every acknowledged order is in the database.
  const auto stored = cluster.stored_orders();
  int missing = 0;
  for (const auto& client : sent)
    for (const Sent& order : client) missing += order.acknowledged() && !stored.count(order.uuid);
  EXPECT_EQ(missing, 0) << "acknowledged orders missing from PostgreSQL";
}

}  // namespace
}  // namespace vemra::testing
