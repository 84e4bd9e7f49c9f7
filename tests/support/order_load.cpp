/*
 * Puts a steady load on the service, one thread per configured client, and later checks what was
 * answered against what PostgreSQL holds. The OrderLoad constructor starts the threads; each sends
 * one request at a time and files it, with its reply, in its client's own list in sent_. The wait
 * functions watch shared counters while the load runs. requests() and tally() read those lists
 * without a lock, so call stop() or finish() first. audit_storage() then compares the requests
 * with a StoredShop read through a caller's psql function.
 */
#include "support/order_load.hpp"

#include <regex>
#include <sstream>
#include <stdexcept>

namespace vemra::testing {

namespace {

// The total of the payment a check client asks about, in the cookie /api/pay reads.
const std::string payment_total = "1500";

bool succeeded(const LoadRequest& request) { return request.as_expected(); }

}  // namespace

const char* name_of(LoadKind kind) {
  switch (kind) {
    case LoadKind::order: return "order";
    case LoadKind::registration: return "registration";
    case LoadKind::check_pay: return "check_pay";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::as_expected: return "as expected";
    case Outcome::no_reply: return "no reply (refused, reset or timeout)";
    case Outcome::server_error: return "5xx";
    case Outcome::other_reply: return "other reply";
  }
  return "?";
}

// numbered_lines(2) gives {1, "Item1", 1.5, 1} and {2, "Item2", 3.0, 2}; a count of zero or less
// gives no lines. Multiples of 1.5 this small are exact in binary floating point, so no rounding
// creeps in.
std::vector<OrderLine> numbered_lines(int count) {
  std::vector<OrderLine> lines;
  for (int i = 1; i <= count; ++i) lines.push_back({i, "Item" + std::to_string(i), 1.5 * i, i});
  return lines;
}

// The order of the tests decides the class: any status from 500 up is a server error before it is
// compared with the expected one, so a request cannot expect a 5xx and count as expected.
Outcome LoadRequest::outcome() const {
  if (!reply) return Outcome::no_reply;
  if (reply->status >= 500) return Outcome::server_error;
  if (reply->status != expected_status || reply->body != expected_body) return Outcome::other_reply;
  return Outcome::as_expected;
}

int LoadTally::total() const {
  int sum = 0;
  for (const auto& [kind, outcomes] : counts)
    for (const auto& [outcome, n] : outcomes) sum += n;
  return sum;
}

// The tally has entries only for outcomes that occurred, so a missing kind or outcome means zero.
int LoadTally::count(LoadKind kind, Outcome outcome) const {
  const auto of_kind = counts.find(kind);
  if (of_kind == counts.end()) return 0;
  const auto found = of_kind->second.find(outcome);
  return found == of_kind->second.end() ? 0 : found->second;
}

int LoadTally::failed(LoadKind kind) const {
  const auto of_kind = counts.find(kind);
  if (of_kind == counts.end()) return 0;
  int sum = 0;
  for (const auto& [outcome, n] : of_kind->second)
    if (outcome != Outcome::as_expected) sum += n;
  return sum;
}

int LoadTally::failed() const {
  int sum = 0;
  for (const auto& [kind, outcomes] : counts) sum += failed(kind);
  return sum;
}

// Kinds are joined by "; " and the outcomes of a kind by ", ", as in "order: 40 as expected;
// registration: 3 as expected". The example failure, if any, follows on a new line.
std::string LoadTally::describe() const {
  std::string text;
  for (const auto& [kind, outcomes] : counts) {
    text += text.empty() ? "" : "; ";
    text += name_of(kind) + std::string(":");
    bool first = true;
    for (const auto& [outcome, n] : outcomes) {
      text += (first ? " " : ", ") + std::to_string(n) + " " + name_of(outcome);
      first = false;
    }
  }
  if (!example_failure.empty()) text += "\ne.g. " + example_failure;
  return text;
}

// The parameter has been moved from, so everything after reads options_. sent_ gets its full size
// here and never grows, which lets each thread append to its own list without a lock.
OrderLoad::OrderLoad(LoadOptions options) : options_(std::move(options)), sent_(options_.clients.size()) {
  for (const LoadKind kind : options_.clients) {
    // One payment is made for the first check_pay client, and the others reuse its request. This
    // comes before any thread starts, so a throw here leaves none running, and the threads can
    // read the finished string unguarded.
    if (kind != LoadKind::check_pay || !check_pay_request_.empty()) continue;
    const auto pay =
        vemra::testing::exchange(options_.port, http_request("POST", "/api/pay", "Cookie: totalPrice=" + payment_total + "\r\n"));
    std::smatch parts;
    // The match holds iterators into pay->body rather than a copy, so pay must stay alive until
    // parts[1] has been read below.
    if (!pay || pay->status != 200 || !std::regex_search(pay->body, parts, std::regex("UUID: ([-0-9a-f]{36})")))
      throw std::runtime_error("/api/pay for the payment checks: " + (pay ? pay->raw : std::string("no reply")));
    check_pay_request_ = http_request("POST", "/api/check_pay", "Cookie: uuid=" + parts[1].str() + "\r\n");
  }
  for (std::size_t c = 0; c < options_.clients.size(); ++c)
    threads_.emplace_back([this, c] { run_client(static_cast<int>(c), options_.clients[c]); });
}

// Joining is required: destroying a std::thread that is still joinable ends the program.
OrderLoad::~OrderLoad() { stop(); }

// Sends requests one after another until the limit, where 0 means no limit, or until stop(). The
// stop flag is read only between requests, so one under way still runs to its reply or its
// timeout.
void OrderLoad::run_client(int client, LoadKind kind) {
  const int limit = options_.requests_per_client;
  for (int j = 0; !stopping_ && (limit == 0 || j < limit); ++j) {
    LoadRequest request;
    request.kind = kind;
    // The phase is noted before sending and again after the reply, so a request that was under way
    // when the phase changed carries two different values.
    request.sent_in = phase_;
    std::string bytes;
    switch (kind) {
      case LoadKind::order:
        request.key = random_uuid();
        // Cycles through 1, 2 and 3 lines, shifted by client: client 0 sends 1, 2, 3, 1 and client
        // 1 sends 2, 3, 1, 2.
        request.lines = 1 + (client + j) % 3;
        request.expected_body = "OK";
        bytes = order_request(request.key, numbered_lines(request.lines));
        break;
      case LoadKind::registration:
        request.key = options_.account_prefix + std::to_string(client) + "-" + std::to_string(j) + "@shop.ru";
        request.expected_status = 201;
        request.expected_body = registered_body(request.key);
        bytes = register_request(request.key, "pw-" + std::to_string(j));
        break;
      case LoadKind::check_pay:
        request.expected_body = options_.check_pay_body;
        bytes = check_pay_request_;
        break;
    }
    // A new connection for each request, so one broken connection costs one request. If connecting
    // fails, the reply stays empty and the outcome is no_reply.
    RawConnection connection(options_.port);
    if (connection.connected()) {
      connection.send(bytes);
      request.reply = connection.read_reply(false, options_.reply_wait);
    }
    request.answered_in = phase_;
    request.answered_at = std::chrono::steady_clock::now();
    if (request.as_expected()) {
      std::lock_guard guard(as_expected_lock_);
      // Counted under the phase it was sent in, not the one it was answered in.
      ++as_expected_[{kind, request.sent_in}];
    }
    // Worked out before the request is moved into the list, after which it must not be read.
    const bool failed = !request.as_expected();
    sent_[client].push_back(std::move(request));
    // Counts each finished request, failed and unanswered ones included, and only once it has been
    // filed.
    ++replies_;
    // Without a pause, a port that refuses at once would have the client spinning through
    // failures.
    if (failed && options_.pause_after_failure.count() > 0) std::this_thread::sleep_for(options_.pause_after_failure);
  }
  ++clients_done_;
}

bool OrderLoad::wait_for_replies(int count, std::chrono::seconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (replies_ < count) {
    // No more replies can come once all clients are done. The count is read again because the last
    // ones may have arrived since the loop's test; a client raises replies_ before clients_done_.
    if (clients_done_ == static_cast<int>(threads_.size())) return replies_ >= count;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits for `count` good replies to requests sent during `phase`, so a request sent earlier and
// answered late does not help. It does not notice clients that have finished: a load that ends
// short is waited for until the deadline.
bool OrderLoad::wait_for_as_expected(LoadKind kind, int phase, int count, std::chrono::seconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    {
      std::lock_guard guard(as_expected_lock_);
      if (const auto found = as_expected_.find({kind, phase}); found != as_expected_.end() && found->second >= count)
        return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void OrderLoad::stop() {
  stopping_ = true;
  finish();
}

// Waits for the clients to reach their limit; with a limit of 0 that happens only after stop() has
// set the flag. Already joined threads are skipped, so the destructor may follow either call.
void OrderLoad::finish() {
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

// Ordered by client and, within a client, by sending; not by time across clients.
std::vector<LoadRequest> OrderLoad::requests() const {
  std::vector<LoadRequest> all;
  for (const auto& client : sent_) all.insert(all.end(), client.begin(), client.end());
  return all;
}

// An empty `which` takes all requests. The example is the first failure in client order, which
// need not be the earliest in time.
LoadTally OrderLoad::tally(const std::function<bool(const LoadRequest&)>& which) const {
  LoadTally tally;
  for (const auto& client : sent_) {
    for (const LoadRequest& request : client) {
      if (which && !which(request)) continue;
      const Outcome outcome = request.outcome();
      ++tally.counts[request.kind][outcome];
      if (outcome != Outcome::as_expected && tally.example_failure.empty())
        tally.example_failure = std::string(name_of(request.kind)) + " " + request.key + ": " +
                                (request.reply ? request.reply->raw : name_of(outcome));
    }
  }
  return tally;
}

std::map<std::string, int> read_stored_orders(const std::function<std::string(const std::string&)>& psql) {
  std::map<std::string, int> orders;
  // to_regclass gives NULL for a table that does not exist, so a database without the schema
  // yields an empty map instead of an error.
  if (psql("SELECT to_regclass('order_list') IS NOT NULL") != "t") return orders;
  // The LEFT JOIN keeps orders without lines, and count(l.line_id) skips the NULL and gives them
  // 0. An order_id stored twice with 2 lines counts 4, as each row joins both.
  std::istringstream rows(psql("SELECT o.order_id || ' ' || count(l.line_id) FROM order_list o "
                               "LEFT JOIN order_lines l ON l.order_id = o.order_id GROUP BY o.order_id"));
  for (std::string id, lines; rows >> id >> lines;) orders[id] = std::stoi(lines);
  return orders;
}

StoredShop read_stored_shop(const std::function<std::string(const std::string&)>& psql,
                            const std::string& account_prefix) {
  StoredShop stored;
  stored.orders = read_stored_orders(psql);
  // Rows beyond the first for each id: for the ids a, a, b this is 3 - 2 = 1.
  if (psql("SELECT to_regclass('order_list') IS NOT NULL") == "t")
    stored.repeated_order_rows = std::stoi(psql("SELECT count(*) - count(DISTINCT order_id) FROM order_list"));
  if (psql("SELECT to_regclass('users') IS NOT NULL") == "t") {
    // The prefix is the test's own, letters, digits and dashes: nothing to quote or escape.
    std::istringstream rows(psql("SELECT email FROM users WHERE starts_with(email, '" + account_prefix + "')"));
    for (std::string email; std::getline(rows, email);)
      if (!email.empty()) stored.accounts.insert(email);
  }
  return stored;
}

// Losing an acknowledged request is what counts as missing. One stored without an acknowledgement
// is only counted, since a connection can break after the COMMIT and before the reply.
StorageAudit audit_storage(const std::vector<LoadRequest>& requests, const StoredShop& stored) {
  StorageAudit audit;
  std::set<std::string> acknowledged_orders, acknowledged_accounts;
  std::string missing_order, other_lines, missing_account;
  for (const LoadRequest& request : requests) {
    if (request.kind == LoadKind::order) {
      const auto found = stored.orders.find(request.key);
      if (succeeded(request)) {
        acknowledged_orders.insert(request.key);
        // The increment runs only when the order is absent, and its old value 0 picks the first
        // such key as the example. The other two checks work the same way.
        if (found == stored.orders.end() && audit.missing_orders++ == 0) missing_order = request.key;
      }
      // Whatever its reply, an order is there with all its lines or not at all.
      if (found != stored.orders.end() && found->second != request.lines && audit.orders_with_other_lines++ == 0)
        other_lines = request.key + ": " + std::to_string(found->second) + " lines of " + std::to_string(request.lines);
    }
    if (request.kind == LoadKind::registration && succeeded(request)) {
      acknowledged_accounts.insert(request.key);
      if (!stored.accounts.count(request.key) && audit.missing_accounts++ == 0) missing_account = request.key;
    }
  }
  audit.acknowledged_orders = static_cast<int>(acknowledged_orders.size());
  audit.acknowledged_accounts = static_cast<int>(acknowledged_accounts.size());
  audit.repeated_order_rows = stored.repeated_order_rows;
  // stored.orders covers the whole table, so orders from before this load count here too, while
  // the accounts were already narrowed by prefix.
  for (const auto& [id, lines] : stored.orders) audit.orders_not_acknowledged += !acknowledged_orders.count(id);
  for (const auto& email : stored.accounts) audit.accounts_not_acknowledged += !acknowledged_accounts.count(email);

  // Examples stay empty when nothing is missing, altered or repeated; the unacknowledged counts
  // add no text.
  if (!missing_order.empty())
    audit.examples += std::to_string(audit.missing_orders) + " of " + std::to_string(audit.acknowledged_orders) +
                      " acknowledged orders missing from PostgreSQL, e.g. " + missing_order + "\n";
  if (!other_lines.empty())
    audit.examples += std::to_string(audit.orders_with_other_lines) + " orders with other lines than sent, e.g. " +
                      other_lines + "\n";
  if (audit.repeated_order_rows)
    audit.examples += std::to_string(audit.repeated_order_rows) + " order rows repeating an order_id\n";
  if (!missing_account.empty())
    audit.examples += std::to_string(audit.missing_accounts) + " of " + std::to_string(audit.acknowledged_accounts) +
                      " acknowledged registrations missing from PostgreSQL, e.g. " + missing_account + "\n";
  return audit;
}

}  // namespace vemra::testing
