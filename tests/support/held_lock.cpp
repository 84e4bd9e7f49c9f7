/*
 * Holds a lock on a PostgreSQL database from a session of its own, and counts what the
 * application's sessions do meanwhile. HeldLock keeps one connection open with a transaction on it
 * until release() or destruction. The counting functions go through single_value(), which opens a
 * new connection for each query and so does not depend on a HeldLock.
 */
#include "support/held_lock.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace vemra::testing {

namespace {

// Even a failed attempt leaves an object to free, and its error text belongs to that object, so
// the text is copied before PQfinish.
PGconn* connect(const std::string& url) {
  PGconn* connection = PQconnectdb(url.c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    const std::string reason = PQerrorMessage(connection);
    PQfinish(connection);
    throw std::runtime_error("cannot connect for the held lock: " + reason);
  }
  return connection;
}

void run(PGconn* connection, const std::string& sql) {
  std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection, sql.c_str()), PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(sql + ": " + PQerrorMessage(connection));
}

}  // namespace

// Anything but exactly one row throws. An SQL NULL comes back as an empty string.
std::string single_value(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, void (*)(PGconn*)> connection(connect(url), PQfinish);
  std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection.get(), sql.c_str()), PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1)
    throw std::runtime_error(sql + ": " + PQerrorMessage(connection.get()));
  return PQgetvalue(result.get(), 0, 0);
}

namespace {

// The system's sessions on the current database, other than the asking one.
const std::string system_sessions =
    "FROM pg_stat_activity WHERE application_name = 'vemra' AND datname = current_database() "
    "AND pid <> pg_backend_pid()";

}  // namespace

HeldLock::HeldLock(const std::string& url, const std::string& statement) {
  PGconn* connection = connect(url);
  connection_ = connection;
  // A constructor that throws gets no destructor call, so the connection has to be closed here.
  try {
    // Named otherwise than the system's sessions, so that counting those leaves this one out.
    run(connection, "SET application_name = 'held_lock'");
    run(connection, "BEGIN");
    run(connection, statement);
  } catch (...) {
    PQfinish(connection);
    connection_ = nullptr;
    throw;
  }
}

// An exception leaving a destructor would end the program, so a failed ROLLBACK is swallowed.
HeldLock::~HeldLock() {
  try {
    release();
  } catch (...) {
  }
}

// Does nothing on a second call. The member is cleared first and Finish closes the connection even
// if ROLLBACK throws, so it is closed exactly once; the server drops the transaction and its lock
// with the session.
void HeldLock::release() {
  if (!connection_) return;
  PGconn* connection = static_cast<PGconn*>(connection_);
  connection_ = nullptr;
  struct Finish {
    PGconn* c;
    ~Finish() { PQfinish(c); }
  } finish{connection};
  run(connection, "ROLLBACK");
}

int sessions_waiting_on_a_lock(const std::string& url) {
  return std::stoi(single_value(url, "SELECT count(*) " + system_sessions + " AND wait_event_type = 'Lock'"));
}

// For an idle session, pg_stat_activity still shows the last statement it ran, hence the match on
// the text COMMIT.
int idle_pooled_sessions(const std::string& url) {
  return std::stoi(single_value(url, "SELECT count(*) " + system_sessions + " AND state = 'idle' AND query = 'COMMIT'"));
}

// Checks before it looks at the clock, so the database is asked at least once even with zero
// seconds.
bool system_sessions_idle(const std::string& url, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (single_value(url, "SELECT count(*) " + system_sessions + " AND state <> 'idle'") == "0") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vemra::testing
