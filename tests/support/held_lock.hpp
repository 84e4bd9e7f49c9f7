#pragma once
// Another session on a PostgreSQL database, as an operator's psql would be: a transaction that
// has taken a lock (LOCK TABLE users) and holds it until released; and what the database's other
// sessions are doing meanwhile.
#include <string>

namespace vemra::testing {

class HeldLock {
 public:
  // Connects to `url`, begins a transaction and runs `statement` in it ("LOCK TABLE users").
  // Throws, with the server's words, when either fails.
  HeldLock(const std::string& url, const std::string& statement);
  ~HeldLock();  // releases, if not done yet
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Ends the transaction (ROLLBACK) and so the lock.
  void release();

 private:
  void* connection_ = nullptr;
};

// The one value `sql` gives on the database of `url`, as text; throws on any error.
std::string single_value(const std::string& url, const std::string& sql);
// Sessions of the system ("vemra" in pg_stat_activity) on the database of `url` that wait for a
// lock now.
int sessions_waiting_on_a_lock(const std::string& url);
// Sessions of the system that are idle after a unit's COMMIT: the pool's connections that have
// carried a unit (the read connections and the readiness check's commit none).
int idle_pooled_sessions(const std::string& url);
// Waits until no session of the system on that database runs a statement (all idle, or gone),
// for up to `seconds`; false if one still does.
bool system_sessions_idle(const std::string& url, int seconds = 30);

}  // namespace vemra::testing
