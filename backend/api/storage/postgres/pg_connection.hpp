#pragma once
// One PostgreSQL connection driven without blocking: libpq's non-blocking interface, its socket
// watched on a Boost.Asio io_context, so that a statement waiting for the server parks no thread.
//
// Every callback runs on a thread of the io_context the operation was started on, never inside the
// call that started it. A connection runs one operation at a time: the next run() starts once the
// previous callback has been called (from that callback, or from any thread afterwards). Destroy
// a connection before its io_context.
//
// libpq resolves a host name with a blocking lookup inside PQconnectPoll; an address (host=10.0.0.5
// or hostaddr=) avoids holding the io_context's thread for that lookup.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/postgres/pg_error.hpp"
#include "storage/postgres/pg_rows.hpp"

namespace vemra::storage::pg {

// A statement parameter: text, a 64-bit integer or a double; never NULL. An empty text stays an
// empty text. A text bound to a jsonb column is stored by SQLite's REAL affinity rule
// (real_affinity.hpp). The views are copied before run() returns.
using PgParam = std::variant<std::string_view, std::int64_t, double>;

template <class T>
using Callback = std::function<void(T)>;

// A statement's parameters as a connection sends them: each encoded for its slot's type (`types`,
// from the statement's description; 0 for a slot not known), in text format, or in binary format
// for a text holding a NUL byte (libpq would cut a text-format value short there), a NaN as SQL
// NULL; in the arrays libpq takes, which point into this object. Used by the connection itself and
// by a driver of its own that sends statements over a handed-over connection (pg_read_lane.hpp).
class WireParams {
 public:
  WireParams(const std::vector<PgParam>& params, const std::vector<Oid>& types);
  WireParams(const WireParams&) = delete;
  WireParams& operator=(const WireParams&) = delete;
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }  // 0 text, 1 binary

 private:
  std::vector<std::string> bytes_;
  std::vector<const char*> values_;  // into bytes_, or null for SQL NULL
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

class PgConnection {
 public:
  // Connects to the server named by `conninfo` (a postgresql:// URI or key=value pairs). Every
  // session sets client_encoding UTF8, synchronous_commit on and extra_float_digits 1 (see
  // pg_connection.cpp), and lock_timeout and statement_timeout (pg_limits.hpp). Fails with
  // libpq's reason, never with the password in it; with "timeout expired" after `at_most`, when
  // that is shorter than the string's connect_timeout (or the 10 s used without one).
  static void open(boost::asio::io_context& io, std::string conninfo,
                   Callback<PgResult<std::unique_ptr<PgConnection>>> done,
                   std::optional<std::chrono::milliseconds> at_most = std::nullopt);

  // A statement in progress when the connection goes fails with "connection closed while a
  // statement was in progress".
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement written with `?` placeholders: numbered once per text for the process,
  // prepared once on this connection, then executed with `params` sent as text. Its one result
  // comes back as rows (none for a statement that returns none). BEGIN, COMMIT and ROLLBACK are
  // statements like any other.
  void run(boost::asio::io_context& io, std::string_view sql, std::vector<PgParam> params,
           Callback<PgResult<PgRows>> done);
  // Runs a text of statements without parameters ("BEGIN; SELECT ...") in one exchange, sent as it
  // is: the rows of the last of them, or the first one's failure. Several statements cost one
  // round trip this way, where run() takes one each.
  void run_script(boost::asio::io_context& io, std::string_view sql, Callback<PgResult<PgRows>> done);

  // An open connection's libpq handle, given over between operations to a driver of its own
  // (pipeline mode for reads), with the password its messages must not show. The connection is
  // non-blocking, with every session setting of open().
  struct Handover {
    ConnectionHandle connection;
    std::string password;
  };
  static Handover hand_over(std::unique_ptr<PgConnection> connection);

  // The server dropped the connection or it failed otherwise: it serves no more statements.
  bool broken() const;
  // Between operations: the server has written to an idle connection or closed it, which it does
  // only when it ends the session (a restart, an operator's pg_terminate_backend). A statement sent
  // on it now would fail; one that finds this true can take another connection instead.
  bool ended_by_server() const;
  // A transaction is open (or failed and not yet rolled back) on this connection.
  bool in_transaction() const;
  // The open transaction failed: PostgreSQL would answer COMMIT with a rollback.
  bool transaction_failed() const;

  struct State;

 private:
  explicit PgConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vemra::storage::pg
