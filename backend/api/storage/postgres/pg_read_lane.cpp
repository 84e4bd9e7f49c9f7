#include "storage/postgres/pg_read_lane.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "storage/postgres/pg_conninfo.hpp"
#include "storage/postgres/pg_error_text.hpp"
#include "storage/postgres/pq_socket.hpp"
#include "storage/postgres/placeholders.hpp"

namespace vemra::storage::pg {

namespace asio = boost::asio;

namespace {

// A read is sent a second time when the connection it was on broke (a server restart, an
// operator's pg_terminate_backend, a failover); when the fresh connection breaks as well, the
// server is going away and the caller gets its failure rather than a third wait.
constexpr int max_read_attempts = 2;
// As on a pooled connection: the project's reads are a fixed handful; texts past this many are
// sent unprepared each time (the server then infers their parameters' types itself), so that
// generated texts cannot grow the server's per-session memory without end.
constexpr std::size_t max_prepared_per_lane = 256;

const std::string closed_while_running = "connection closed while a statement was in progress";

// A FATAL or PANIC error ends the server's session: the connection serves nothing more.
bool ends_session(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

bool is_error(ExecStatusType status) {
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR ||
         status == PGRES_PIPELINE_ABORTED;
}

// The thread-local memory of the last lane looked up, which spares the set's lock on every read.
struct CachedLane {
  std::uint64_t serial = 0;
  asio::io_context* io = nullptr;
  PgReadLane* lane = nullptr;
};
thread_local CachedLane cached_lane;
std::atomic<std::uint64_t> next_lanes_serial{1};

}  // namespace

bool is_single_read(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
  constexpr std::string_view select = "select";
  if (sql.size() - at <= select.size()) return false;
  for (std::size_t i = 0; i < select.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(sql[at + i])) != select[i]) return false;
  const unsigned char after = static_cast<unsigned char>(sql[at + select.size()]);
  return std::isspace(after) || after == '(';
}

// Everything below runs on the lane's one thread.
struct PgReadLane::State : std::enable_shared_from_this<State> {
  struct Read {
    std::shared_ptr<const NumberedStatement> text;
    std::vector<PgParam> params;
    Callback<PgResult<PgRows>> done;
    int attempts = 0;       // connections it was sent on, its text's preparation included
    unsigned sent_on = 0;   // the generation of the last of them
  };
  // A statement text on this connection: prepared (its parameter types known), or being prepared
  // with the reads that wait for that.
  struct Prepared {
    std::string name;
    std::vector<Oid> types;
    bool ready = false;
    std::vector<Read> held;
  };
  // What was sent up to one sync point, in the order sent: one read, or the preparation of a text.
  struct Sent {
    std::optional<Read> read;  // none: the preparation of `text`
    std::string text;
    ResultHandle kept;  // the first error, or else the last result
  };

  asio::io_context& io;
  const std::string conninfo;
  explicit State(asio::io_context& context, std::string info) : io(context), conninfo(std::move(info)) {}

  enum class Phase { closed, opening, open };
  Phase phase = Phase::closed;
  ConnectionHandle connection;
  std::string password;
  // Watches a duplicate of libpq's socket, as a pooled connection does: libpq closes its own
  // descriptor when the connection fails, and its number may be another socket's by then.
  std::optional<asio::posix::stream_descriptor> socket;
  unsigned generation = 0;  // of the connection; a wait of an earlier one finds it changed
  bool waiting_to_write = false;
  bool closing = false;
  std::atomic<bool> connected{false};  // `phase == open`, for a look from another thread

  std::deque<Read> unsent;  // while the connection opens
  std::deque<Sent> sent;
  std::unordered_map<std::string, Prepared> prepared;
  unsigned statements_named = 0;

  // ---- reads ----------------------------------------------------------------------------------

  void take(Read read) {
    if (closing) return read.done(fail(PgError{closed_while_running, {}, true}));
    if (phase != Phase::open) {
      unsent.push_back(std::move(read));
      if (phase == Phase::closed) open();
      return;
    }
    submit(std::move(read));
    flush();
  }

  // Sends the read, or its text's preparation first.
  void submit(Read read) {
    auto found = prepared.find(read.text->text);
    if (found == prepared.end()) {
      if (prepared.size() >= max_prepared_per_lane) return send_unprepared(std::move(read));
      Prepared& entry = prepared[read.text->text];
      entry.name = "vemra_read_" + std::to_string(++statements_named);
      // The parameter types decide how each value is sent (a text into jsonb follows REAL affinity).
      const bool queued =
          PQsendPrepare(connection.get(), entry.name.c_str(), read.text->numbered.c_str(), 0, nullptr) &&
          PQsendDescribePrepared(connection.get(), entry.name.c_str()) && PQpipelineSync(connection.get());
      sent.push_back(Sent{std::nullopt, read.text->text, nullptr});
      counted_on_this_connection(read);
      entry.held.push_back(std::move(read));
      if (!queued) broke(connection_error());
      return;
    }
    if (!found->second.ready) {
      counted_on_this_connection(read);
      return found->second.held.push_back(std::move(read));
    }
    send_execute(std::move(read), found->second);
  }

  void send_execute(Read read, const Prepared& entry) {
    const WireParams wire(read.params, entry.types);
    const bool queued = PQsendQueryPrepared(connection.get(), entry.name.c_str(), wire.count(), wire.values(),
                                            wire.lengths(), wire.formats(), 0) &&
                        PQpipelineSync(connection.get());
    after_send(std::move(read), queued);
  }

  void send_unprepared(Read read) {
    const WireParams wire(read.params, {});
    const bool queued = PQsendQueryParams(connection.get(), read.text->numbered.c_str(), wire.count(), nullptr,
                                          wire.values(), wire.lengths(), wire.formats(), 0) &&
                        PQpipelineSync(connection.get());
    after_send(std::move(read), queued);
  }

  // A read rides on this connection from when it, or its text's preparation, is sent: when the
  // connection breaks, that counts as one try.
  void counted_on_this_connection(Read& read) const {
    if (read.sent_on == generation) return;
    read.sent_on = generation;
    ++read.attempts;
  }

  void after_send(Read read, bool queued) {
    counted_on_this_connection(read);
    sent.push_back(Sent{std::move(read), {}, nullptr});
    // libpq could not take it: the connection has failed, and the read goes with the ones on their way.
    if (!queued) broke(connection_error());
  }

  // A sync point's results have all come: the read's answer, or the prepared text's types.
  void complete(Sent done) {
    if (done.read) {
      Read read = std::move(*done.read);
      if (!done.kept) return read.done(fail(PgError{"no result for a read", {}, false}));
      if (is_error(PQresultStatus(done.kept.get()))) return read.done(fail(result_error(done.kept.get())));
      return read.done(PgRows(std::move(done.kept)));
    }
    auto found = prepared.find(done.text);
    if (found == prepared.end()) return;
    std::vector<Read> held = std::move(found->second.held);
    if (!done.kept || is_error(PQresultStatus(done.kept.get()))) {
      const PgError error = done.kept ? result_error(done.kept.get()) : PgError{"no result for a read", {}, false};
      prepared.erase(found);
      for (Read& read : held) read.done(fail(error));
      return;
    }
    Prepared& entry = found->second;
    const int count = PQnparams(done.kept.get());
    for (int i = 0; i < count; ++i) entry.types.push_back(PQparamtype(done.kept.get(), i));
    entry.ready = true;
    for (Read& read : held) {
      if (phase != Phase::open) {
        take(std::move(read));  // the connection broke meanwhile: it waits for the next one
        continue;
      }
      send_execute(std::move(read), entry);
    }
  }

  // ---- the connection -------------------------------------------------------------------------

  void open() {
    phase = Phase::opening;
    PgConnection::open(io, conninfo, [self = shared_from_this()](PgResult<std::unique_ptr<PgConnection>> opened) {
      self->opened(std::move(opened));
    });
  }

  void opened(PgResult<std::unique_ptr<PgConnection>> result) {
    if (closing) result = fail(PgError{closed_while_running, {}, true});
    if (result) {
      auto handed = PgConnection::hand_over(std::move(*result));
      connection = std::move(handed.connection);
      password = std::move(handed.password);
      if (!PQenterPipelineMode(connection.get())) result = fail(connection_error());
      else if (auto unwatched = watch_socket()) result = fail(std::move(*unwatched));
    }
    if (!result) {
      // No server within the open's time limit: the reads waiting for it get its error.
      close_connection();
      std::deque<Read> failed = std::exchange(unsent, {});
      for (Read& read : failed) read.done(fail(result.error()));
      return;
    }
    phase = Phase::open;
    connected = true;
    ++generation;
    wait_to_read();
    std::deque<Read> waiting = std::exchange(unsent, {});
    for (Read& read : waiting) {
      if (phase != Phase::open) {
        take(std::move(read));  // the connection broke meanwhile: it waits for the next one
        continue;
      }
      submit(std::move(read));
    }
    if (phase == Phase::open) flush();
  }

  std::optional<PgError> watch_socket() {
    return watch_pq_socket(connection.get(), password, io, socket);
  }

  // Always armed while the connection is open: results come in, and so does the server's goodbye
  // on an idle connection (a restart, pg_terminate_backend), which closes it before any read is
  // sent on it.
  void wait_to_read() {
    socket->async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), round = generation](const boost::system::error_code& ec) {
                         if (round != self->generation || self->phase != Phase::open) return;
                         if (ec) return self->broke(PgError{"waiting for the PostgreSQL socket failed: " + ec.message(), {}, true});
                         self->readable();
                       });
  }

  void readable() {
    if (!PQconsumeInput(connection.get())) return broke(connection_error());
    collect();
    if (phase != Phase::open) return;
    if (PQstatus(connection.get()) == CONNECTION_BAD) return broke(connection_error());
    wait_to_read();
    flush();  // the results read may have made room for what waited to be written
  }

  // Takes every result that has arrived, in the order sent.
  void collect() {
    bool ended_one = false;
    while (phase == Phase::open && !sent.empty() && !PQisBusy(connection.get())) {
      ResultHandle result(PQgetResult(connection.get()));
      if (!result) {
        // The end of one statement's results; a second in a row would mean libpq has nothing
        // queued that we wait for, and waiting for the socket is the safe answer.
        if (ended_one) break;
        ended_one = true;
        continue;
      }
      ended_one = false;
      const ExecStatusType status = PQresultStatus(result.get());
      // The server ends the session (pg_terminate_backend, a shutdown): what is on its way goes
      // again on a fresh connection rather than failing with the session's farewell.
      if (is_error(status) && ends_session(result.get())) return broke(result_error(result.get()));
      Sent& head = sent.front();
      if (status == PGRES_PIPELINE_SYNC) {
        Sent done = std::move(head);
        sent.pop_front();
        complete(std::move(done));
        continue;
      }
      if (!head.kept || !is_error(PQresultStatus(head.kept.get()))) head.kept = std::move(result);
    }
  }

  void flush() {
    if (phase != Phase::open || waiting_to_write) return;
    const int flushed = PQflush(connection.get());
    if (flushed < 0) return broke(connection_error());
    if (flushed == 0) return;
    // The socket took only part: the rest goes once it takes more, while the results keep being read.
    waiting_to_write = true;
    socket->async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), round = generation](const boost::system::error_code& ec) {
                         if (round != self->generation || self->phase != Phase::open) return;
                         self->waiting_to_write = false;
                         if (ec) return self->broke(PgError{"waiting for the PostgreSQL socket failed: " + ec.message(), {}, true});
                         self->flush();
                       });
  }

  // The connection is gone: reads sent on it once go again on a fresh one; the others fail.
  void broke(PgError error) {
    error.connection_broken = true;
    std::vector<Read> again, failed;
    auto sort = [&](Read& read) {
      if (read.attempts < max_read_attempts && !closing) again.push_back(std::move(read));
      else failed.push_back(std::move(read));
    };
    for (Sent& s : sent)
      if (s.read) sort(*s.read);
    for (auto& [text, entry] : prepared)
      for (Read& read : entry.held) sort(read);
    sent.clear();
    prepared.clear();
    close_connection();
    for (auto it = again.rbegin(); it != again.rend(); ++it) unsent.push_front(std::move(*it));
    // Opened before the failed reads hear of it: their callers' next reads then wait for this open.
    if (!unsent.empty() && !closing) open();
    for (Read& read : failed) read.done(fail(error));
  }

  void close_connection() {
    ++generation;
    phase = Phase::closed;
    connected = false;
    waiting_to_write = false;
    if (socket) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
      socket.reset();
    }
    connection.reset();
  }

  void close() {
    closing = true;
    if (phase == Phase::open) broke(PgError{closed_while_running, {}, true});
    else if (phase == Phase::closed) close_connection();
    // While opening, opened() sees `closing` and fails the reads that wait.
  }

  // ---- errors, as a pooled connection words them ------------------------------------------------

  PgError connection_error() const { return connection_error_of(connection.get(), password); }
  PgError result_error(const PGresult* result) const { return result_error_of(connection.get(), result, password); }
};

PgReadLane::PgReadLane(asio::io_context& io, std::string conninfo)
    : io_(io), state_(std::make_shared<State>(io, std::move(conninfo))) {}

PgReadLane::~PgReadLane() {
  asio::post(io_, [state = state_] { state->close(); });
}

void PgReadLane::read(std::string_view sql, std::vector<PgParam> params, Callback<PgResult<PgRows>> done) {
  State::Read read{numbered_statement(sql), std::move(params), std::move(done), 0};
  asio::dispatch(io_, [state = state_, read = std::move(read)]() mutable { state->take(std::move(read)); });
}

std::size_t PgReadLane::open_connections() const {
  // Read from another thread for a test's look: a moment's view, no more.
  return state_->connected ? 1 : 0;
}

PgReadLanes::PgReadLanes(std::string conninfo, std::size_t max_lanes)
    : conninfo_(std::move(conninfo)), max_(std::max<std::size_t>(1, max_lanes)), serial_(next_lanes_serial++) {}

PgReadLanes::~PgReadLanes() = default;

PgReadLane& PgReadLanes::lane_for(asio::io_context& io) {
  if (cached_lane.serial == serial_ && cached_lane.io == &io) return *cached_lane.lane;
  std::lock_guard guard(lock_);
  PgReadLane*& lane = by_io_[&io];
  if (!lane) {
    if (lanes_.size() < max_) {
      lanes_.push_back(std::make_unique<PgReadLane>(io, conninfo_));
      lane = lanes_.back().get();
    } else {
      // Past the limit, threads share the lanes in turn.
      lane = lanes_[(by_io_.size() - 1) % lanes_.size()].get();
    }
  }
  cached_lane = {serial_, &io, lane};
  return *lane;
}

std::size_t PgReadLanes::open_connections() const {
  std::lock_guard guard(lock_);
  std::size_t open = 0;
  for (const auto& lane : lanes_) open += lane->open_connections();
  return open;
}

}  // namespace vemra::storage::pg
