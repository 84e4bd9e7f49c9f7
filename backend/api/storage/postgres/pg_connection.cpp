#include "storage/postgres/pg_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "frame/base/task.hpp"
#include "storage/postgres/pg_conninfo.hpp"
#include "storage/postgres/pg_error_text.hpp"
#include "storage/postgres/pq_socket.hpp"
#include "storage/postgres/pg_limits.hpp"
#include "storage/postgres/pg_types.hpp"
#include "storage/postgres/placeholders.hpp"
#include "storage/postgres/real_affinity.hpp"

namespace vemra::storage::pg {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// libpq applies connect_timeout only to its blocking calls; with PQconnectPoll the caller keeps
// time. Without one in the string, a server that does not answer (a host gone from the network)
// fails the open after this long, so that a request waiting for a connection gets its error reply
// instead of hanging for the minutes TCP would take. Each host of a multi-host string gets this
// long, as with libpq's own connect_timeout (see one_per_host).
constexpr std::chrono::seconds default_connect_time_limit{10};
// libpq treats connect_timeout values below 2 s as 2 s; so do we.
constexpr std::chrono::seconds least_connect_time_limit{2};
// The project's statements are a fixed handful; texts past this many on one connection are
// prepared unnamed each time instead of kept, so that generated texts cannot grow the server's
// per-session memory without end.
constexpr std::size_t max_prepared_per_connection = 256;

const std::string closed_while_running = "connection closed while a statement was in progress";
const std::string another_in_progress = "another operation is in progress on this connection";

bool is_error(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
}

// A parameter as kept until it is sent: run() copies the caller's views.
using OwnedParam = std::variant<std::string, std::int64_t, double>;

OwnedParam owned(const PgParam& param) {
  return std::visit([](const auto& value) -> OwnedParam {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
      return std::string(value);
    } else {
      return value;
    }
  }, param);
}

PgParam viewed(const OwnedParam& param) {
  return std::visit([](const auto& value) -> PgParam { return value; }, param);
}

std::string decimal(std::int64_t value) {
  char buffer[24];  // 19 digits and a sign
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// float8's input takes these spellings; the shortest round-trip digits otherwise, of the double
// SQLite's REAL column would read back (a zero as 0.0).
std::string float8_text(double value) {
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return shortest_decimal(stored_real(value));
}

// One parameter encoded for the server's slot of type `type`, in text format, except that a text
// holding a NUL byte goes in binary format: libpq takes text-format values as C strings and would
// cut it short silently, while the server refuses it with its own error.
struct WireParam {
  std::string bytes;
  bool binary = false;
  bool null = false;
};

WireParam encode(const PgParam& param, Oid type) {
  const bool json_slot = type == jsonb_oid || type == json_oid;
  if (const auto* text = std::get_if<std::string_view>(&param)) {
    if (json_slot) return {jsonb_for_text(*text)};
    return {std::string(*text), text->find('\0') != std::string_view::npos};
  }
  if (const auto* integer = std::get_if<std::int64_t>(&param))
    return {json_slot ? json_number(static_cast<double>(*integer)) : decimal(*integer)};
  const double real = std::get<double>(param);
  // SQLite binds a NaN as NULL, which a NOT NULL column refuses: the same here.
  if (std::isnan(real)) return {{}, false, true};
  return {json_slot ? json_number(real) : float8_text(real)};
}

using Settings = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (std::size_t from = 0;;) {
    const std::size_t comma = text.find(',', from);
    items.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

// A multi-host string ("host=a,b port=5432,5433", the failover manager's URI) as one string per
// host, in libpq's order: each host (and hostaddr) entry with the port of its place, or with the
// one port given for all. libpq moves to the next host when one fails, but the time limit is kept
// here, across libpq's steps: one limit for the whole string would let a first host that never
// answers (its machine gone) use it all, and the open would never reach the new primary. A string
// whose lists libpq would refuse is left whole, for libpq to refuse in its words.
std::vector<Settings> one_per_host(const Settings& settings) {
  auto value = [&](std::string_view keyword) {
    for (const auto& [key, given] : settings)
      if (key == keyword) return given;
    return std::string();
  };
  const auto hosts = comma_list(value("host")), addresses = comma_list(value("hostaddr")), ports = comma_list(value("port"));
  const std::size_t count = std::max(hosts.size(), addresses.size());
  auto fits = [count](const std::vector<std::string>& list) { return list.size() <= 1 || list.size() == count; };
  if (count <= 1 || !fits(hosts) || !fits(addresses) || !fits(ports) ||
      (!hosts.empty() && !addresses.empty() && hosts.size() != addresses.size()))
    return {settings};
  std::vector<Settings> each(count, settings);
  for (std::size_t i = 0; i < count; ++i)
    for (auto& [key, given] : each[i]) {
      if (key == "host") given = hosts[i];
      if (key == "hostaddr") given = addresses[i];
      if (key == "port" && ports.size() > 1) given = ports[i];
    }
  return each;
}

// An open in progress: the hosts still to try, and what each one tried so far answered.
struct HostAttempts {
  asio::io_context* io;
  std::vector<Settings> hosts;
  std::string password;
  std::chrono::milliseconds limit;  // each host's; zero for none
  std::optional<std::chrono::steady_clock::time_point> deadline;  // of all the hosts together
  std::string failures;
  Callback<PgResult<std::unique_ptr<PgConnection>>> done;
};

// The home of a connection's steps: its strand, where every wait on its socket ends.
class StrandHome final : public Executor {
 public:
  explicit StrandHome(Strand strand) : strand_(std::move(strand)) {}
  void post(std::function<void()> work) override { asio::post(strand_, std::move(work)); }

 private:
  Strand strand_;
};

}  // namespace

// An open or a statement is one coroutine on the connection's strand, from libpq's first call to
// the callback; it waits for the socket without a thread.
struct PgConnection::State : std::enable_shared_from_this<State> {
  ConnectionHandle connection;
  std::string password;  // masked in every message this connection reports

  asio::io_context* io = nullptr;
  std::optional<Strand> strand;
  std::optional<StrandHome> home;
  // Watches a duplicate of libpq's socket: libpq closes its own descriptor whenever the
  // connection fails, and handing that number back to the reactor afterwards (release()) could
  // unregister another socket that has since been given the same number on another thread. The
  // duplicate is ours to close; libpq's descriptor is never touched.
  std::optional<asio::posix::stream_descriptor> socket;
  std::optional<asio::steady_timer> deadline;
  unsigned wait_round = 0;
  bool timed_out = false;
  bool abandoned = false;
  std::atomic<bool> busy{false};

  // The open in progress.
  Callback<PgResult<std::unique_ptr<PgConnection>>> opened;

  // Name and parameter types of a statement prepared on this connection.
  struct Prepared {
    std::string name;  // empty: the unnamed statement, prepared again for each run
    std::vector<Oid> types;
  };
  std::unordered_map<std::string, Prepared> prepared;
  unsigned statements_named = 0;

  // The statement in progress.
  struct Statement {
    std::shared_ptr<const NumberedStatement> text;
    std::vector<OwnedParam> params;
    Callback<PgResult<PgRows>> done;
    Prepared prepared;
    bool script = false;  // sent as it is, by the simple protocol, and never prepared
  };
  std::optional<Statement> statement;

  // ---- the socket and its waits --------------------------------------------------------------

  void bind(asio::io_context& context) {
    if (io == &context) return;
    io = &context;
    strand.emplace(asio::make_strand(context));
    home.emplace(*strand);
    socket.reset();
    deadline.reset();
  }

  // (Re)starts watching libpq's current socket, which changes while connecting (another address,
  // another host, a retry without SSL).
  std::optional<PgError> watch_socket() {
    socket.reset();
    return watch_pq_socket(connection.get(), password, *strand, socket);
  }

  enum class Wait { read, write, read_or_write };

  // Waits until the socket is ready; for read_or_write, for whichever comes first. Fails when the
  // wait failed, or was ended by the connect deadline or by the owner letting the connection go.
  Task<std::optional<PgError>> ready(Wait what) {
    const auto ec = co_await suspend_until<boost::system::error_code>([&](Completion<boost::system::error_code> woken) {
      const unsigned round = ++wait_round;
      auto wake = [self = shared_from_this(), round, woken](const boost::system::error_code& ec) {
        if (round != self->wait_round) return;  // the other half of a read-or-write wait, already served
        ++self->wait_round;
        woken(ec);
      };
      if (what != Wait::write) socket->async_wait(asio::posix::stream_descriptor::wait_read, wake);
      if (what != Wait::read) socket->async_wait(asio::posix::stream_descriptor::wait_write, wake);
    });
    if (timed_out || abandoned) co_return PgError{opened ? "timeout expired" : closed_while_running, {}, true};
    if (ec) co_return PgError{"waiting for the PostgreSQL socket failed: " + ec.message(), {}, true};
    socket->cancel();  // the other half, if one is still waiting
    co_return std::nullopt;
  }

  PgError connection_error() const { return connection_error_of(connection.get(), password); }

  // The server's severity and primary message, as libpq writes the first line of an error
  // ("ERROR:  duplicate key value ...").
  PgError result_error(const PGresult* result) const { return result_error_of(connection.get(), result, password); }

  // ---- opening --------------------------------------------------------------------------------

  // Polls libpq's connection steps, each once the socket is ready for it.
  Task<PgResult<void>> connect(std::chrono::milliseconds limit) {
    if (auto unwatched = watch_socket()) co_return fail(std::move(*unwatched));
    if (limit.count() > 0) {
      deadline.emplace(*strand);
      deadline->expires_after(limit);
      deadline->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || !self->opened) return;
        self->timed_out = true;
        if (self->socket) self->socket->cancel();
      });
    }
    // libpq: before the first PQconnectPoll, behave as if it had asked to wait for writing.
    Wait next = Wait::write;
    for (;;) {
      if (auto interrupted = co_await ready(next)) co_return fail(std::move(*interrupted));
      switch (PQconnectPoll(connection.get())) {
        case PGRES_POLLING_OK:
          co_return PgResult<void>{};
        case PGRES_POLLING_FAILED:
          co_return fail(connection_error());
        case PGRES_POLLING_READING:
          next = Wait::read;
          break;
        default:
          next = Wait::write;
          break;
      }
      if (auto unwatched = watch_socket()) co_return fail(std::move(*unwatched));
    }
  }

  // The open from its first poll to its callback.
  Task<> open_steps(std::chrono::milliseconds limit) {
    auto connected = co_await connect(limit);
    if (deadline) deadline->cancel();
    // Statements are sent without blocking: PQflush reports what could not be written yet.
    if (connected && PQsetnonblocking(connection.get(), 1) != 0) connected = fail(connection_error());
    auto done = std::exchange(opened, nullptr);
    if (!connected) {
      connected.error().connection_broken = true;
      done(fail(std::move(connected.error())));
      co_return;
    }
    busy = false;
    done(std::unique_ptr<PgConnection>(new PgConnection(shared_from_this())));
  }

  // One host of an open: the next one when it fails, the open's failure, every host's reason in
  // libpq's order, when it was the last.
  static void attempt(std::shared_ptr<HostAttempts> open, std::size_t host) {
    auto state = std::make_shared<State>();
    state->bind(*open->io);
    state->password = open->password;
    auto failed = [open, host](PgError error) {
      open->failures += (open->failures.empty() ? "" : "; ") + error.message;
      if (host + 1 < open->hosts.size()) return attempt(open, host + 1);
      error.message = open->failures;
      error.connection_broken = true;
      open->done(fail(std::move(error)));
    };
    auto refuse = [&](PgError error) { asio::post(*state->strand, [failed, error] { failed(error); }); };

    std::vector<const char*> keywords, values;
    for (const auto& [key, value] : open->hosts[host]) {
      keywords.push_back(key.c_str());
      values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    state->connection.reset(PQconnectStartParams(keywords.data(), values.data(), 0));
    if (!state->connection) return refuse(PgError{"out of memory", {}, true});
    // A server error that ends the connection (a refused login) in libpq's terse form: severity
    // and primary message on one line, after libpq's own words.
    PQsetErrorVerbosity(state->connection.get(), PQERRORS_TERSE);
    // Notices ("relation ... already exists, skipping") are no failures; libpq would print them on
    // standard error, which carries only this system's log lines.
    PQsetNoticeProcessor(state->connection.get(), [](void*, const char*) {}, nullptr);
    if (PQstatus(state->connection.get()) == CONNECTION_BAD) return refuse(state->connection_error());

    // A host has its own limit, and what is left of the caller's time for all of them.
    std::chrono::milliseconds limit = open->limit;
    if (open->deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*open->deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return refuse(PgError{"no time left to connect", {}, true});
      if (limit.count() == 0 || left < limit) limit = left;
    }
    state->opened = [open, failed](PgResult<std::unique_ptr<PgConnection>> connection) {
      if (connection) return open->done(std::move(connection));
      failed(std::move(connection.error()));
    };
    state->busy = true;
    asio::post(*state->strand, [state, limit] { state->start(state->open_steps(limit)); });
  }

  // ---- statements -----------------------------------------------------------------------------

  // Prepares the statement where this connection has not yet, learning its parameter types, then
  // executes it.
  Task<PgResult<PgRows>> run_statement() {
    if (PQstatus(connection.get()) == CONNECTION_BAD) co_return fail(connection_error());
    if (!socket)
      if (auto unwatched = watch_socket()) co_return fail(std::move(*unwatched));
    Statement& s = *statement;
    if (s.script) {
      if (!PQsendQuery(connection.get(), s.text->text.c_str())) co_return fail(connection_error());
      auto ran = co_await exchange();
      if (!ran) co_return fail(std::move(ran.error()));
      const ExecStatusType status = PQresultStatus(ran->get());
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
        co_return fail(result_error(ran->get()));
      co_return PgRows(std::move(*ran));
    }
    if (auto found = prepared.find(s.text->text); found != prepared.end()) {
      s.prepared = found->second;
    } else {
      if (prepared.size() < max_prepared_per_connection) s.prepared.name = "vemra_" + std::to_string(++statements_named);
      if (!PQsendPrepare(connection.get(), s.prepared.name.c_str(), s.text->numbered.c_str(), 0, nullptr))
        co_return fail(connection_error());
      auto made = co_await exchange();
      if (!made) co_return fail(std::move(made.error()));
      if (PQresultStatus(made->get()) != PGRES_COMMAND_OK) co_return fail(result_error(made->get()));
      // The parameter types decide how each value is sent (a text into jsonb follows REAL affinity).
      if (!PQsendDescribePrepared(connection.get(), s.prepared.name.c_str())) co_return fail(connection_error());
      auto described = co_await exchange();
      if (!described) co_return fail(std::move(described.error()));
      if (PQresultStatus(described->get()) != PGRES_COMMAND_OK) co_return fail(result_error(described->get()));
      const int count = PQnparams(described->get());
      for (int i = 0; i < count; ++i) s.prepared.types.push_back(PQparamtype(described->get(), i));
      if (!s.prepared.name.empty()) prepared.emplace(s.text->text, s.prepared);
    }
    if (!send_execute(s)) co_return fail(connection_error());
    auto executed = co_await exchange();
    if (!executed) co_return fail(std::move(executed.error()));
    const ExecStatusType status = PQresultStatus(executed->get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY)
      co_return fail(result_error(executed->get()));
    co_return PgRows(std::move(*executed));
  }

  bool send_execute(const Statement& s) {
    std::vector<PgParam> views;
    views.reserve(s.params.size());
    for (const OwnedParam& param : s.params) views.push_back(viewed(param));
    const WireParams wire(views, s.prepared.types);
    // A count that differs from the statement's placeholders is refused by the server, in its words.
    return PQsendQueryPrepared(connection.get(), s.prepared.name.c_str(), wire.count(), wire.values(),
                               wire.lengths(), wire.formats(), 0) != 0;
  }

  // The statement from its first step to its callback.
  Task<> statement_steps() {
    auto outcome = co_await run_statement();
    auto done = std::move(statement->done);
    statement.reset();
    busy = false;
    done(std::move(outcome));
  }

  // ---- one exchange: send what is queued, then collect the results ----------------------------

  // The first error among the results, or else the last result.
  Task<PgResult<ResultHandle>> exchange() {
    for (;;) {
      const int flushed = PQflush(connection.get());
      if (flushed < 0) co_return fail(connection_error());
      if (flushed == 0) break;
      // Not all sent yet: wait until the socket takes more, reading meanwhile whatever the server
      // sends, so that neither side waits for the other with full buffers.
      if (auto interrupted = co_await ready(Wait::read_or_write)) co_return fail(std::move(*interrupted));
      if (!PQconsumeInput(connection.get())) co_return fail(connection_error());
    }
    ResultHandle kept;
    for (;;) {
      if (!PQconsumeInput(connection.get())) co_return fail(connection_error());
      while (!PQisBusy(connection.get())) {
        ResultHandle result(PQgetResult(connection.get()));
        if (!result) {
          if (!kept) co_return fail(connection_error());
          co_return std::move(kept);
        }
        if (!kept || !is_error(kept.get())) kept = std::move(result);
      }
      if (auto interrupted = co_await ready(Wait::read)) co_return fail(std::move(*interrupted));
    }
  }

  // Runs an open's or a statement's steps on the strand; they hold the state until they end.
  void start(Task<> steps) {
    start_task(std::move(steps), *home, [self = shared_from_this()](TaskEnd end) {
      // Nothing in the steps throws but a failing allocation, after which the process cannot go on.
      if (end.error) std::terminate();
    });
  }

  // ---- the owner lets go ----------------------------------------------------------------------

  void abandon() {
    abandoned = true;
    if (socket) socket->cancel();
    if (deadline) deadline->cancel();
  }
};

void PgConnection::open(asio::io_context& io, std::string conninfo,
                        Callback<PgResult<std::unique_ptr<PgConnection>>> done,
                        std::optional<std::chrono::milliseconds> at_most) {
  auto parsed = parse_conninfo(conninfo);
  if (!parsed) {
    PgError error = std::move(parsed.error());
    error.connection_broken = true;
    return asio::post(io, [done = std::move(done), error = std::move(error)] { done(fail(error)); });
  }

  Settings settings = parsed->settings;
  auto set = [&](const std::string& keyword, const std::string& value) {
    for (auto& [key, current] : settings)
      if (key == keyword) return void(current = value);
    settings.emplace_back(keyword, value);
  };
  // The project's texts are UTF-8 whatever the database's encoding is.
  set("client_encoding", "UTF8");
  // An answer goes out only after COMMIT has returned, and that must mean the commit is durable
  // even where the database or role has synchronous_commit turned off by default. Reads of double
  // precision columns must give back the very double written: shortest exact output.
  // These come after any options the string gives, so they win. The limits on lock and statement
  // waits come before them, so a shorter one the string gives wins (pg_limits.hpp).
  set("options", with_session_limits(parsed->value("options")) + " -c synchronous_commit=on -c extra_float_digits=1");
  // Names the sessions in pg_stat_activity unless the string names them itself.
  set("fallback_application_name", "vemra");
  // A server host that vanishes (power, network) sends no reset: without these a statement would
  // wait for it for the system's two hours of keepalive silence. Unless the string says otherwise,
  // a connection whose server stops answering is given up within about a minute, and its request
  // gets its 500.
  auto set_unless_given = [&](const std::string& keyword, const std::string& value) {
    if (parsed->value(keyword).empty()) set(keyword, value);
  };
  set_unless_given("keepalives_idle", "30");
  set_unless_given("keepalives_interval", "10");
  set_unless_given("keepalives_count", "3");
  set_unless_given("tcp_user_timeout", "60000");

  std::chrono::milliseconds limit = default_connect_time_limit;
  if (const std::string given = parsed->value("connect_timeout"); !given.empty()) {
    long seconds = 0;
    std::from_chars(given.data(), given.data() + given.size(), seconds);
    limit = seconds <= 0 ? std::chrono::seconds(0) : std::max(std::chrono::seconds(seconds), least_connect_time_limit);
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (at_most) deadline = std::chrono::steady_clock::now() + std::max(*at_most, std::chrono::milliseconds(1));

  State::attempt(std::make_shared<HostAttempts>(HostAttempts{&io, one_per_host(settings), parsed->password, limit,
                                                             deadline, {}, std::move(done)}),
                 0);
}

PgConnection::~PgConnection() {
  asio::post(*state_->strand, [state = state_] { state->abandon(); });
}

void PgConnection::run(asio::io_context& io, std::string_view sql, std::vector<PgParam> params,
                       Callback<PgResult<PgRows>> done) {
  if (state_->busy.exchange(true)) {
    assert(!"PgConnection::run while another operation is in progress");
    asio::post(*state_->strand, [done = std::move(done)] { done(fail(PgError{another_in_progress, {}, false})); });
    return;
  }
  state_->bind(io);
  State::Statement statement;
  statement.text = numbered_statement(sql);
  statement.params.reserve(params.size());
  for (const PgParam& param : params) statement.params.push_back(owned(param));
  statement.done = std::move(done);
  state_->statement.emplace(std::move(statement));
  asio::post(*state_->strand, [state = state_] { state->start(state->statement_steps()); });
}

PgConnection::Handover PgConnection::hand_over(std::unique_ptr<PgConnection> connection) {
  State& state = *connection->state_;
  assert(!state.busy);
  Handover handed{std::move(state.connection), state.password};
  // Its destructor lets go of the strand's watch on its duplicate of the socket; the handle is
  // no longer its own.
  connection.reset();
  return handed;
}

WireParams::WireParams(const std::vector<PgParam>& params, const std::vector<Oid>& types) {
  bytes_.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    WireParam encoded = encode(params[i], i < types.size() ? types[i] : 0);
    bytes_.push_back(std::move(encoded.bytes));
    values_.push_back(encoded.null ? nullptr : bytes_.back().c_str());
    lengths_.push_back(static_cast<int>(bytes_.back().size()));
    formats_.push_back(encoded.binary ? 1 : 0);
  }
}

void PgConnection::run_script(asio::io_context& io, std::string_view sql, Callback<PgResult<PgRows>> done) {
  if (state_->busy.exchange(true)) {
    assert(!"PgConnection::run_script while another operation is in progress");
    asio::post(*state_->strand, [done = std::move(done)] { done(fail(PgError{another_in_progress, {}, false})); });
    return;
  }
  state_->bind(io);
  State::Statement statement;
  statement.text = numbered_statement(sql);
  statement.script = true;
  statement.done = std::move(done);
  state_->statement.emplace(std::move(statement));
  asio::post(*state_->strand, [state = state_] { state->start(state->statement_steps()); });
}

bool PgConnection::broken() const { return PQstatus(state_->connection.get()) == CONNECTION_BAD; }

bool PgConnection::ended_by_server() const {
  if (broken()) return true;
  pollfd watched{PQsocket(state_->connection.get()), POLLIN | POLLRDHUP, 0};
  if (watched.fd < 0) return true;
  return ::poll(&watched, 1, 0) != 0;  // readable, closed, or the poll itself failed
}

bool PgConnection::transaction_failed() const {
  return PQtransactionStatus(state_->connection.get()) == PQTRANS_INERROR;
}

bool PgConnection::in_transaction() const {
  return PQtransactionStatus(state_->connection.get()) != PQTRANS_IDLE;
}

}  // namespace vemra::storage::pg
