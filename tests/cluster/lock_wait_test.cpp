// Another session holds a table locked, as an operator's LOCK TABLE would, for longer than the
// API waits for a lock; or a statement runs past the statement limit. Through the balancer, every
// request is answered by the API itself (never the balancer's 504): the locked table's requests
// with the 500 for their step, the other tables' requests normally meanwhile; and nothing whose
// request was answered with a failure is committed once the lock has gone.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "storage/postgres/pg_database.hpp"
#include "support/cluster.hpp"
#include "support/exchanges.hpp"
#include "support/held_lock.hpp"
#include "support/raw_http.hpp"
#include "support/shop_requests.hpp"

namespace vemra::testing {
namespace {

using namespace std::chrono_literals;

// Longer than the balancer's `timeout server` (130 s): a request the API left unanswered would
// come back as the balancer's 504 rather than as no reply.
constexpr std::chrono::seconds beyond_the_balancer{140};

const std::string registration_failed = error_body("Ошибка записи в базу данных");
const std::string login_failed = error_body("Ошибка при проверке учетных данных");
const std::string order_row_failed = error_body("Ошибка при сохранении данных в базу данных 1");
const std::string order_line_failed = error_body("Ошибка при сохранении данных в базу данных 2");

const std::string known_email = "known@shop.test";
const std::string password = "secret";

// The balancer sends this many requests to each of `apis` processes; more than a pool's
// connections, so that some wait for a connection behind those waiting on the lock.
int more_than_the_pools(int apis) { return apis * (static_cast<int>(storage::pg::max_pg_connections) + 4); }

// Waits until `sessions` of the API processes wait on a lock: their pools are taken.
void wait_for_lock_waits(const std::string& url, int sessions) {
  for (int i = 0; i < 3000 && sessions_waiting_on_a_lock(url) < sessions; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(sessions_waiting_on_a_lock(url), sessions);
}

std::vector<std::string> uuids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(random_uuid());
  return ids;
}

std::vector<std::string> orders_for(const std::vector<std::string>& ids) {
  std::vector<std::string> requests;
  for (const std::string& id : ids) requests.push_back(order_request(id, {{1, "Tea", 2.5, 1}}));
  return requests;
}

void expect_every_reply(const std::vector<RawReply>& replies, int status, const std::string& body, const char* what) {
  for (const RawReply& reply : replies) {
    EXPECT_NE(reply.status, 504) << what << ": the balancer gave up before the API answered";
    EXPECT_EQ(reply.status, status) << what << ": " << reply.raw;
    EXPECT_EQ(reply.body, body) << what;
  }
}

// Nothing of what failed is stored once the lock is gone and the API processes' sessions are idle.
void expect_none_stored(Cluster& cluster, const std::vector<std::string>& order_ids, const std::string& email_like) {
  const std::string url = cluster.postgres().url();
  ASSERT_TRUE(system_sessions_idle(url));
  const auto stored = cluster.stored_orders();
  int found = 0;
  for (const std::string& id : order_ids) found += static_cast<int>(stored.count(id));
  EXPECT_EQ(found, 0) << "orders answered with a failure were stored later";
  if (!email_like.empty()) {
    EXPECT_EQ(single_value(url, "SELECT count(*) FROM users WHERE email LIKE '" + email_like + "'"), "0")
        << "accounts answered with a failure were stored later";
  }
}

TEST(ClusterLockWait, WhileUsersIsLockedAccountsGetTheir500AndOrdersAreServedMeanwhile) {
  Cluster cluster({.apis = 3});
  const std::string url = cluster.postgres().url();
  ASSERT_EQ(ask(cluster.port(), register_request(known_email, password)).status, 201);

  HeldLock lock(url, "LOCK TABLE users");
  std::vector<std::string> stalled;
  for (int i = 0; i < more_than_the_pools(cluster.api_count()); ++i) stalled.push_back(login_request(known_email, password));
  constexpr int registrations = 9;
  for (int i = 0; i < registrations; ++i)
    stalled.push_back(register_request("new" + std::to_string(i) + "@shop.test", password));
  auto stalled_replies = std::async(std::launch::async, [&] {
    return exchange_concurrently(cluster.port(), stalled, beyond_the_balancer);
  });
  wait_for_lock_waits(url, cluster.api_count() * static_cast<int>(storage::pg::max_pg_connections));

  // Orders queue behind the logins for a connection, get one as the first lock waits give up,
  // and are recorded while the lock is still held.
  const auto order_ids = uuids(12);
  expect_every_reply(exchange_concurrently(cluster.port(), orders_for(order_ids), beyond_the_balancer), 200, "OK",
                     "order while users is locked");

  const auto replies = stalled_replies.get();
  const std::vector<RawReply> logins(replies.begin(), replies.end() - registrations);
  const std::vector<RawReply> registered(replies.end() - registrations, replies.end());
  expect_every_reply(logins, 500, login_failed, "login while users is locked");
  expect_every_reply(registered, 500, registration_failed, "registration while users is locked");

  lock.release();
  expect_none_stored(cluster, {}, "new%");
  const auto stored = cluster.stored_orders();
  for (const std::string& id : order_ids) EXPECT_EQ(stored.count(id), 1u) << id;
  EXPECT_EQ(ask(cluster.port(), register_request("after@shop.test", password)).status, 201);
  EXPECT_EQ(ask(cluster.port(), login_request(known_email, password)).status, 200);
}

TEST(ClusterLockWait, WhileOrdersAreLockedTheyGetTheir500AndAccountsAreServedMeanwhile) {
  Cluster cluster({.apis = 3});
  const std::string url = cluster.postgres().url();
  ASSERT_EQ(ask(cluster.port(), register_request(known_email, password)).status, 201);

  HeldLock lock(url, "LOCK TABLE order_list");
  const auto order_ids = uuids(more_than_the_pools(cluster.api_count()));
  auto stalled_replies = std::async(std::launch::async, [&] {
    return exchange_concurrently(cluster.port(), orders_for(order_ids), beyond_the_balancer);
  });
  wait_for_lock_waits(url, cluster.api_count() * static_cast<int>(storage::pg::max_pg_connections));

  std::vector<std::string> accounts;
  constexpr int each = 4;
  for (int i = 0; i < each; ++i) {
    accounts.push_back(register_request("meanwhile" + std::to_string(i) + "@shop.test", password));
    accounts.push_back(login_request(known_email, password));
    accounts.push_back(http_request("GET", "/api/users"));
  }
  const auto served = exchange_concurrently(cluster.port(), accounts, beyond_the_balancer);
  for (int i = 0; i < each; ++i) {
    EXPECT_EQ(served[3 * i].body, registered_body("meanwhile" + std::to_string(i) + "@shop.test"));
    EXPECT_EQ(served[3 * i + 1].body, logged_in_body(known_email));
    EXPECT_EQ(served[3 * i + 2].status, 200) << served[3 * i + 2].raw;
  }

  expect_every_reply(stalled_replies.get(), 500, order_row_failed, "order while order_list is locked");
  lock.release();
  expect_none_stored(cluster, order_ids, "");
  EXPECT_EQ(ask(cluster.port(), order_request(random_uuid(), {{1, "Tea", 2.5, 1}})).body, "OK");
}

TEST(ClusterLockWait, AUnitQueuedBehindAStalledPoolIsAnsweredWithItsFailureAndNeverRunsLater) {
  // The wait for a connection shortened below the lock wait: a request that queues behind a pool
  // of connections waiting on the lock gives up first.
  Cluster cluster({.apis = 1, .api_env = {{"VEMRA_TEST_CONNECTION_WAIT_MS", "500"}}});
  const std::string url = cluster.postgres().url();
  ASSERT_EQ(ask(cluster.port(), register_request(known_email, password)).status, 201);
  // The pool's connections opened first: opening many at once can take longer than the shortened
  // wait in a slow build, and the registrations below must wait on the lock, not on an opening.
  // Orders held by a lock on their table, so that each needs a connection of its own; those opened
  // stay in the pool, and a batch whose openings ran out of time is followed by another.
  const int pool = static_cast<int>(storage::pg::max_pg_connections);
  for (int batch = 0; batch < 10 && idle_pooled_sessions(url) < pool; ++batch) {
    HeldLock held_orders(url, "LOCK TABLE order_list");
    auto opening = std::async(std::launch::async, [&] {
      return exchange_concurrently(cluster.port(), orders_for(uuids(pool)), beyond_the_balancer);
    });
    for (int i = 0; i < 300 && sessions_waiting_on_a_lock(url) < pool; ++i) std::this_thread::sleep_for(10ms);
    held_orders.release();
    opening.get();
  }
  ASSERT_GE(idle_pooled_sessions(url), pool) << "the pool's connections did not open";

  HeldLock lock(url, "LOCK TABLE users");
  // Registrations, since they write: a read goes on its thread's read connection, not the pool.
  std::vector<std::string> registrations;
  for (std::size_t i = 0; i < storage::pg::max_pg_connections + 8; ++i)
    registrations.push_back(register_request("stalled" + std::to_string(i) + "@shop.test", password));
  auto stalled_replies = std::async(std::launch::async, [&] {
    return exchange_concurrently(cluster.port(), registrations, beyond_the_balancer);
  });
  wait_for_lock_waits(url, static_cast<int>(storage::pg::max_pg_connections));
  // Every connection waits on the lock for seconds more: these orders give up in the queue.
  const auto order_ids = uuids(6);
  expect_every_reply(exchange_concurrently(cluster.port(), orders_for(order_ids), beyond_the_balancer), 500,
                     order_row_failed, "order queued behind the stalled pool");
  expect_every_reply(stalled_replies.get(), 500, registration_failed, "registration while users is locked");

  // The connections came free after the orders gave up; none of them ran an order.
  lock.release();
  expect_none_stored(cluster, order_ids, "");
}

TEST(ClusterLockWait, AStatementPastTheStatementLimitIsAnsweredWithItsFailureAndCommitsNothing) {
  // The statement limit shortened through the URL's options, as an operator may; a trigger
  // makes order lines and accounts slow to write.
  Cluster cluster({.apis = 2, .database_options = "-c statement_timeout=1000"});
  const std::string url = cluster.postgres().url();
  ASSERT_EQ(ask(cluster.port(), register_request(known_email, password)).status, 201);
  single_value(url,
               "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN PERFORM pg_sleep(5); RETURN NEW; END $$; "
               "CREATE TRIGGER slow_line BEFORE INSERT ON order_lines FOR EACH ROW EXECUTE FUNCTION slow_insert(); "
               "CREATE TRIGGER slow_user BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION slow_insert(); "
               "SELECT 1");

  const auto order_ids = uuids(6);
  std::vector<std::string> requests = orders_for(order_ids);
  constexpr int registrations = 4;
  for (int i = 0; i < registrations; ++i) requests.push_back(register_request("slow" + std::to_string(i) + "@shop.test", password));
  requests.push_back(login_request(known_email, password));
  const auto replies = exchange_concurrently(cluster.port(), requests, beyond_the_balancer);
  expect_every_reply({replies.begin(), replies.begin() + 6}, 500, order_line_failed, "order with a slow line");
  expect_every_reply({replies.begin() + 6, replies.end() - 1}, 500, registration_failed, "slow registration");
  EXPECT_EQ(replies.back().body, logged_in_body(known_email)) << "a read, not slowed down";

  single_value(url, "DROP TRIGGER slow_line ON order_lines; DROP TRIGGER slow_user ON users; SELECT 1");
  expect_none_stored(cluster, order_ids, "slow%");
  EXPECT_EQ(ask(cluster.port(), order_request(random_uuid(), {{1, "Tea", 2.5, 1}})).body, "OK");
}

}  // namespace
}  // namespace vemra::testing
