/*
 * Puts load on the shop from several client threads, then judges the outcome against the rows that
 * were stored. Each thread sends an order and a registration, keeps both replies to itself, and
 * then adds the pair to a shared list under a lock. The counting methods take the same lock and
 * may be called while the load runs. stop() joins the threads first and then hands out the list
 * without locking, so the audit works on a list that no longer changes.
 */
#include "support/shop_load.hpp"


#include "support/shop_requests.hpp"

namespace vemra::testing {

namespace {

// An order can fail at two steps, told apart by the number at the end of the message. error_body
// adds the line feed, so whole bodies can be compared.
const std::string order_row_failed = error_body("Ошибка при сохранении данных в базу данных 1");
const std::string order_line_failed = error_body("Ошибка при сохранении данных в базу данных 2");
const std::string account_write_failed = error_body("Ошибка записи в базу данных");
// HAProxy's own reply when every API process is out of the rotation (their /readyz says 503 while
// they cannot reach the database).
const std::string no_server_available = "No server is available to handle this request.";

std::vector<OrderLine> lines_of(int count) {
  std::vector<OrderLine> lines;
  // Price and quantity follow the line number: three lines cost 1.5, 3 and 4.5 each, with
  // quantities 1, 2 and 3.
  for (int i = 1; i <= count; ++i) lines.push_back({i, "Item" + std::to_string(i), 1.5 * i, i});
  return lines;
}

// One of the replies a lost or changing database may cause.
bool expected_reply(const LoadRequest& request) {
  if (request.acknowledged()) return true;
  // The request must have a reply here; audit() tests for that before it calls this function.
  const RawReply& reply = *request.reply;
  // The text is only searched for inside the body, whereas the 500 bodies below must match whole.
  // A 503 with any other text is unexpected.
  if (reply.status == 503) return reply.body.find(no_server_available) != std::string::npos;
  if (reply.status != 500) return false;
  if (request.kind == LoadRequest::order) return reply.body == order_row_failed || reply.body == order_line_failed;
  return reply.body == account_write_failed;
}

std::string describe(const LoadRequest& request) {
  const std::string what = (request.kind == LoadRequest::order ? "order " : "account ") + request.key;
  if (!request.reply) return what + ": no reply";
  return what + ": " + request.reply->status_line + " " + request.reply->body;
}

}  // namespace

bool LoadRequest::acknowledged() const {
  if (!reply) return false;
  if (kind == order) return reply->status == 200 && reply->body == "OK";
  return reply->status == 201 && reply->body == registered_body(key);
}

ShopLoad::ShopLoad(int port, int clients) : port_(port) {
  // The threads use stopping_, lock_ and done_ at once, so these must stay declared before
  // clients_ to be built first.
  for (int c = 0; c < clients; ++c) clients_.emplace_back([this, c] { run(c); });
}

// Destroying a std::thread that is still joinable ends the program. A second stop() finds nothing
// left to join.
ShopLoad::~ShopLoad() { stop(); }

void ShopLoad::run(int client) {
  // The flag is read only between pairs, so an order that was sent is still followed by its
  // registration and both are recorded.
  for (int j = 0; !stopping_; ++j) {
    // The number of lines runs through 1, 2 and 3, shifted by client: client 1 sends 2, 3, 1 and
    // so on. The random key ties a stored row to one request.
    LoadRequest order{LoadRequest::order, random_uuid(), 1 + (client + j) % 3};
    order.sent = Clock::now();
    order.reply = testing::exchange(port_, order_request(order.key, lines_of(order.lines)));
    order.answered = Clock::now();
    LoadRequest account{LoadRequest::registration, "load-" + random_uuid() + "@example.com"};
    account.sent = Clock::now();
    account.reply = testing::exchange(port_, register_request(account.key, "secret"));
    account.answered = Clock::now();
    // Locked only after both exchanges, so clients never wait for each other's network time. A
    // finished order is therefore not counted until its registration has ended too.
    std::lock_guard guard(lock_);
    done_.push_back(std::move(order));
    done_.push_back(std::move(account));
  }
}

int ShopLoad::acknowledged(LoadRequest::Kind kind, Clock::time_point since) const {
  std::lock_guard guard(lock_);
  int count = 0;
  // The time of sending decides: a request sent before `since` but answered after it does not
  // count. The default `since` is the clock's epoch.
  for (const LoadRequest& request : done_) count += request.kind == kind && request.sent >= since && request.acknowledged();
  return count;
}

bool ShopLoad::wait_for(LoadRequest::Kind kind, int count, Clock::time_point since, std::chrono::seconds within) const {
  const auto deadline = Clock::now() + within;
  // Each count takes and releases the lock, so clients can add results while this thread sleeps.
  while (acknowledged(kind, since) < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

const std::vector<LoadRequest>& ShopLoad::stop() {
  stopping_ = true;
  for (auto& client : clients_)
    if (client.joinable()) client.join();
  return done_;
}

LoadAudit audit(const std::vector<LoadRequest>& requests, const std::map<std::string, int>& stored_orders,
                const std::map<std::string, int>& stored_accounts) {
  LoadAudit found;
  // The first few examples of each kind of fault, and how many there were.
  std::map<std::string, std::pair<int, std::string>> faults;
  // A kind seen for the first time starts at 0 in the map, which keeps its example; later ones
  // only raise the count.
  auto fault = [&](const std::string& kind, const std::string& example) {
    auto& [count, first] = faults[kind];
    if (count++ == 0) first = example;
  };
  for (const LoadRequest& request : requests) {
    if (!request.reply || !expected_reply(request)) fault("unexpected replies", describe(request));
    if (request.kind == LoadRequest::order) {
      const auto stored = stored_orders.find(request.key);
      if (request.acknowledged()) {
        ++found.acknowledged_orders;
        if (stored == stored_orders.end()) fault("acknowledged orders missing", describe(request));
      }
      // An order that was not acknowledged may be absent, but if it is stored it must be whole: 2
      // rows for 3 lines sent is reported as "2 of 3".
      if (stored != stored_orders.end() && stored->second != request.lines)
        fault("orders stored with other lines than sent",
              request.key + ": " + std::to_string(stored->second) + " of " + std::to_string(request.lines));
    } else {
      const auto stored = stored_accounts.find(request.key);
      if (request.acknowledged()) {
        ++found.acknowledged_accounts;
        if (stored == stored_accounts.end()) fault("acknowledged accounts missing", describe(request));
      }
      if (stored != stored_accounts.end() && stored->second != 1)
        fault("accounts stored more than once", request.key + ": " + std::to_string(stored->second));
    }
  }
  // The map gives one line for each kind, in alphabetical order, such as "2 acknowledged orders
  // missing, e.g. order ...".
  for (const auto& [kind, seen] : faults)
    found.faults.push_back(std::to_string(seen.first) + " " + kind + ", e.g. " + seen.second);
  return found;
}

}  // namespace vemra::testing
