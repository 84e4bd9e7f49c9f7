#include "admin/readiness.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "frame/io/io_executor.hpp"
#include "storage/database.hpp"

namespace vemra::admin {

namespace {

using Reason = std::optional<std::string>;

std::atomic<int> checks_waiting{0};

// The first line of an engine's message: PostgreSQL's may go on with a DETAIL or a HINT.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The database's answer and the time limit race; the first to come answers the check. The
// statement goes on to its end after a lost race, holding this.
struct Race {
  explicit Race(boost::asio::io_context& io, Completion<Reason> done) : timer(io), done(done) {}
  boost::asio::steady_timer timer;
  std::mutex lock;
  bool answered = false;
  Completion<Reason> done;

  void answer(Reason reason) {
    {
      std::lock_guard guard(lock);
      if (std::exchange(answered, true)) return;
    }
    done(std::move(reason));
  }
};

Task<> ask_database(std::shared_ptr<Race> race) {
  auto asked = co_await storage::db->reach();
  checks_waiting.fetch_sub(1);
  race->answer(asked ? Reason() : Reason("database: " + first_line(asked.error().message)));
}

}  // namespace

bool wait_for_checks(std::chrono::milliseconds within) {
  // A look every few milliseconds: this runs once, at the end of a stop.
  constexpr std::chrono::milliseconds look_interval{5};
  const auto until = std::chrono::steady_clock::now() + within;
  while (checks_waiting.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(look_interval);
  }
  return true;
}

Task<Reason> not_ready_reason(const std::function<bool()>& draining) {
  if (draining()) co_return "stopping";
  if (checks_waiting.fetch_add(1) >= max_checks_waiting) {
    checks_waiting.fetch_sub(1);
    co_return "database: earlier checks are still waiting for it";
  }
  Executor& home = co_await this_home();
  frame::IoExecutor* io = frame::io_home_of(home);
  co_return co_await suspend_until<Reason>(
      [&](Completion<Reason> done) {
        auto race = std::make_shared<Race>(io->context(), done);
        race->timer.expires_after(readiness_answer_limit);
        race->timer.async_wait([race](boost::system::error_code) {
          race->answer("database: no answer within " + std::to_string(readiness_answer_limit.count()) + " ms");
        });
        start_task(ask_database(race), home, [](TaskEnd) {});
      },
      Resume::at_home);
}

}  // namespace vemra::admin
