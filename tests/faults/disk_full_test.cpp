// The disk running full under a running server: orders and registrations get their handlers' 500
// replies, no order is kept in part, everything answered "OK" or 201 is there, reads go on, and
// writes succeed again once space is freed. The server runs on a small tmpfs of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/exchanges.hpp"
#include "support/raw_http.hpp"
#include "support/scratch_mount.hpp"
#include "support/server_process.hpp"
#include "support/shop_requests.hpp"
#include "support/sqlite_file.hpp"

namespace vemra::testing {
namespace {

constexpr std::size_t file_system_bytes = 4 << 20;
// Left free by the first filler: room for a few orders, so that one runs out of space part-way.
constexpr std::size_t room_for_a_few_orders = 96 << 10;
constexpr int lines_per_order = 60;
constexpr int max_orders_until_full = 200;

// Long titles, so that every order takes several pages.
std::vector<OrderLine> big_cart() {
  std::vector<OrderLine> lines;
  for (int i = 1; i <= lines_per_order; ++i)
    lines.push_back({i, "Item" + std::to_string(i) + std::string(200, 'x'), 1.25 * i, i});
  return lines;
}

TEST(DiskFull, WritesFailWholeAndResumeOnceSpaceReturns) {
  auto mount = ScratchMount::make(file_system_bytes);
  if (!mount) GTEST_SKIP() << "no tmpfs for this test: " << mount.error();
  // Declared after the mount, so the server is gone before the mount is taken away.
  ServerOptions options;
  options.work_dir = (*mount)->path();
  ServerProcess server(options);
  const int port = server.port();
  ASSERT_EQ(ask(port, register_request("before@shop.ru", "pw")).status, 201);

  const std::vector<OrderLine> cart = big_cart();
  const std::set<std::string> order_failures = {error_body("Ошибка при сохранении данных в базу данных 1"),
                                                error_body("Ошибка при сохранении данных в базу данных 2")};
  fill_file_system((*mount)->file("filler-1"), room_for_a_few_orders);

  std::vector<std::string> stored_orders;
  std::string refused_order;
  for (int i = 0; i < max_orders_until_full && refused_order.empty(); ++i) {
    const std::string uuid = random_uuid();
    const auto reply = ask(port, order_request(uuid, cart));
    ASSERT_NE(reply.status, 0) << "order " << i;
    if (reply.status == 200) {
      ASSERT_EQ(reply.body, "OK");
      stored_orders.push_back(uuid);
      continue;
    }
    ASSERT_EQ(reply.status, 500);
    EXPECT_TRUE(order_failures.count(reply.body)) << reply.body;
    refused_order = uuid;
  }
  ASSERT_FALSE(refused_order.empty()) << "the file system never filled up";

  // Not a byte left: every write is refused, reads are still served.
  fill_file_system((*mount)->file("filler-2"), 0);
  const auto registered = ask(port, register_request("during@shop.ru", "pw"));
  EXPECT_EQ(registered.status, 500);
  EXPECT_EQ(registered.body, error_body("Ошибка записи в базу данных"));
  const auto small_order = ask(port, order_request(random_uuid(), {{1, "Tea", 2.5, 3}}));
  EXPECT_EQ(small_order.status, 500);
  EXPECT_TRUE(order_failures.count(small_order.body)) << small_order.body;
  const auto logged_in = ask(port, login_request("before@shop.ru", "pw"));
  EXPECT_EQ(logged_in.status, 200);
  const auto listed = ask(port, http_request("GET", "/api/users"));
  EXPECT_EQ(listed.body, "[{\"id\":1,\"email\":\"before@shop.ru\",\"password\":\"\"}]\n");

  {
    SqliteFile stored((*mount)->file("KESTAL.db"));
    EXPECT_EQ(stored.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_list"), std::to_string(stored_orders.size()));
    for (const std::string& uuid : stored_orders)
      EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_lines WHERE order_id = '" + uuid + "'"),
                std::to_string(lines_per_order))
          << uuid;
    EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_lines WHERE order_id NOT IN (SELECT order_id FROM order_list)"),
              "0");
  }

  ::unlink((*mount)->file("filler-1").c_str());
  ::unlink((*mount)->file("filler-2").c_str());
  const auto registered_again = ask(port, register_request("during@shop.ru", "pw"));
  EXPECT_EQ(registered_again.status, 201);
  EXPECT_EQ(registered_again.body, registered_body("during@shop.ru"));
  const auto ordered_again = ask(port, order_request(refused_order, cart));
  EXPECT_EQ(ordered_again.status, 200);
  EXPECT_EQ(ordered_again.body, "OK");

  SqliteFile stored((*mount)->file("KESTAL.db"));
  EXPECT_EQ(stored.scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(stored.scalar("SELECT count(*) FROM order_lines WHERE order_id = '" + refused_order + "'"),
            std::to_string(lines_per_order));
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace vemra::testing
