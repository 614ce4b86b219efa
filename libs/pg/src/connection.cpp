// The libpq wrapper: the only file that calls PQ* functions. A connection is driven in
// libpq's non-blocking mode; the coroutine waits for socket readiness through Asio, so no
// worker thread ever blocks on the server.
#include "pg/pg.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace pg {

namespace {

using Descriptor = asio::posix::stream_descriptor;
using WaitType = asio::posix::descriptor_base::wait_type;

// Statements prepared per connection; SQL text beyond this many distinct statements runs
// unprepared, so generated SQL cannot grow a connection without bound.
constexpr std::size_t max_prepared_statements = 256;

constexpr const char* sqlstate_cached_plan_changed = "0A000";

// SQLSTATEs after which a session cannot go on as before: connection exceptions (class 08),
// a read-only transaction (25006: the server is, or became, a standby or read-only, as a
// primary demoted by a failover is), and the server shutting down or not yet taking
// connections (57P01 to 57P03). A statement's own faults (a constraint, a bad value) keep
// the session; so does 08P01, which the server also gives a statement bound with the wrong
// number of values.
bool ends_session(std::string_view sqlstate) {
  return (sqlstate.starts_with("08") && sqlstate != "08P01") || sqlstate == "25006" || sqlstate == "57P01" ||
         sqlstate == "57P02" || sqlstate == "57P03";
}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

void ignore_notice(void*, const char*) {}

// A statement that opened a transaction block (by its command tag): the statements sent after
// it run inside that block.
bool opens_block(const Result& r) {
  const std::string_view tag = r.command_tag();
  return tag == "BEGIN" || tag == "START TRANSACTION";
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Waits until the descriptor is ready or the deadline passes (then completes with
// error::timed_out). The socket wait and the timer race; whichever handler runs first,
// under the mutex, cancels the other and resumes the caller. The mutex serialises every
// call on the descriptor and the timer, which may run on different threads.
struct DeadlineWait {
  explicit DeadlineWait(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mu;
  bool done = false;
  asio::steady_timer timer;
  Descriptor* descriptor = nullptr;
};

asio::awaitable<void> wait_until(Descriptor& d, WaitType type, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    co_await d.async_wait(type, asio::use_awaitable);
    co_return;
  }
  auto state = std::make_shared<DeadlineWait>(d.get_executor());
  auto initiate = [state, &d, type, deadline](auto handler) {
    using Handler = decltype(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    auto finish = [state, h](boost::system::error_code ec) {
      {
        std::lock_guard lock(state->mu);
        if (state->done) return;
        state->done = true;
        if (ec == asio::error::timed_out)
          state->descriptor->cancel();
        else
          state->timer.cancel();
        state->descriptor = nullptr;
      }
      auto ex = asio::get_associated_executor(*h, state->timer.get_executor());
      asio::dispatch(ex, [h, ec]() mutable { std::move (*h)(ec); });
    };
    std::lock_guard lock(state->mu);
    state->descriptor = &d;
    state->timer.expires_at(deadline);
    d.async_wait(type, [finish](boost::system::error_code ec) { finish(ec); });
    state->timer.async_wait([finish](boost::system::error_code ec) {
      if (!ec) finish(asio::error::timed_out);
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(std::move(initiate),
                                                                                                asio::use_awaitable);
}

int dup_socket(PGconn* conn) {
  int fd = PQsocket(conn);
  if (fd < 0) throw Error(Error::Kind::connection, "connection has no socket");
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw Error(Error::Kind::connection, std::string("dup of the socket failed: ") + std::strerror(errno));
  return copy;
}

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

}  // namespace

// ---- Result ----

Result::Result(pg_result* res) noexcept
    : res_(res), rows_(res ? PQntuples(res) : 0), columns_(res ? PQnfields(res) : 0) {}

void Result::Deleter::operator()(pg_result* res) const noexcept { PQclear(res); }

std::string_view Result::column_name(int column) const {
  if (column < 0 || column >= columns_) return {};
  return PQfname(res_.get(), column);
}

int Result::column_index(std::string_view name) const noexcept {
  for (int c = 0; c < columns_; ++c)
    if (name == PQfname(res_.get(), c)) return c;
  return -1;
}

std::uint32_t Result::column_type(int column) const noexcept {
  if (column < 0 || column >= columns_) return 0;
  return PQftype(res_.get(), column);
}

bool Result::is_null(int row, int column) const noexcept {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return true;
  return PQgetisnull(res_.get(), row, column) != 0;
}

std::optional<std::string_view> Result::raw(int row, int column) const noexcept {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return std::nullopt;
  PGresult* r = res_.get();
  // A text-format value ends at its NUL (no text value holds one), and only an empty text
  // may be NULL: one call into libpq for most values rather than three.
  const char* value = PQgetvalue(r, row, column);
  if (*value == '\0') return PQgetisnull(r, row, column) ? std::nullopt : std::optional<std::string_view>("");
  return std::string_view(value);
}

void Result::throw_bad_value(int row, int column, bool null) const {
  if (column < 0 || column >= columns_)
    throw Error(Error::Kind::usage,
                "no column " + std::to_string(column) + " in a result of " + std::to_string(columns_) + " columns");
  if (row < 0 || row >= rows_)
    throw Error(Error::Kind::usage,
                "no row " + std::to_string(row) + " in a result of " + std::to_string(rows_) + " rows");
  std::string where = "column \"" + std::string(column_name(column)) + "\" of row " + std::to_string(row);
  if (null) throw Error(Error::Kind::usage, where + " is NULL");
  throw Error(Error::Kind::usage, where + " does not hold a value of the requested type");
}

std::int64_t Result::affected_rows() const noexcept {
  if (!res_) return 0;
  std::int64_t n = 0;
  detail::decode(PQcmdTuples(res_.get()), n);
  return n;
}

std::string_view Result::command_tag() const noexcept {
  if (!res_) return {};
  return PQcmdStatus(res_.get());
}

// ---- Connection ----

struct Connection::Impl {
  ConnPtr conn;
  asio::any_io_executor executor;
  std::unique_ptr<Descriptor> socket;  // a dup of libpq's socket, owned by us
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> statements;
  std::uint64_t statement_counter = 0;
  // Names prepared on the server (or being prepared): those in `statements`, and those that
  // readers sharing the connection prepared for the same text at once, or whose plan went
  // stale, which stay on the server unused. Bounded by max_prepared_statements.
  std::size_t prepared_names = 0;
  Clock::time_point created = Clock::now();
  bool broken = false;
  // Set while a command is between send and the end of its results. If an operation is
  // abandoned there (exception from a wait, coroutine destroyed), the protocol state is
  // unknown and the connection must not be reused.
  bool busy = false;
  bool rollback_pending = false;
  bool check_started = false;  // a check is sent and its answer not yet read
  // How long one operation may wait for the server, and when the one under way must end:
  // a server that stops answering (frozen, or cut off without a reset) fails the operation
  // then, and the connection is dropped.
  Clock::duration answer_timeout = Clock::duration::max();
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point bound = Clock::time_point::max();  // no operation waits past it

  PGconn* c() const { return conn.get(); }

  // Starts an operation's clock.
  void start_operation() {
    const Clock::time_point now = Clock::now();
    deadline = answer_timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + answer_timeout;
    deadline = std::min(deadline, bound);
  }

  // The statement that makes the connection fit for a new user.
  const char* check_sql() const {
    return rollback_pending || PQtransactionStatus(c()) != PQTRANS_IDLE ? "ROLLBACK" : "";
  }

  Error connection_error(std::string prefix = {}) {
    broken = true;
    std::string msg = trimmed(PQerrorMessage(c()));
    if (msg.empty()) msg = "connection to the server was lost";
    return Error(Error::Kind::connection, prefix + msg);
  }

  void ensure_open() {
    if (broken || busy || PQstatus(c()) != CONNECTION_OK) {
      broken = true;
      throw Error(Error::Kind::connection, "connection is broken");
    }
  }

  // Asio starts every descriptor wait by re-arming it in epoll (EPOLL_CTL_MOD), which
  // reports input that arrived before the wait began, so nothing already buffered in the
  // kernel is missed although the reactor is edge-triggered.
  asio::awaitable<void> wait(WaitType type, Clock::time_point deadline) {
    // The first reader of a shared pipeline holds share_mu while it works, not while it waits.
    std::unique_lock<std::mutex>* const held = share_lock;
    if (held) held->unlock();
    try {
      co_await wait_until(*socket, type, deadline);
      if (held) held->lock();
    } catch (const boost::system::system_error& e) {
      if (held) held->lock();
      broken = true;
      if (e.code() == asio::error::timed_out) throw Error(Error::Kind::timeout, "the server did not answer in time");
      throw Error(Error::Kind::connection, std::string("waiting for the server failed: ") + e.what());
    }
  }

  // Sends what libpq has buffered.
  asio::awaitable<void> flush(Clock::time_point deadline) {
    for (;;) {
      int rc = PQflush(c());
      if (rc == 0) co_return;
      if (rc < 0) throw connection_error();
      co_await wait(Descriptor::wait_write, deadline);
      // Read whatever the server sent meanwhile so it cannot stall on a full buffer.
      if (!PQconsumeInput(c())) throw connection_error();
    }
  }

  // The error a failed statement's result reports. An error of the connection or of the
  // session (see ends_session) marks the connection broken: the statements after it would
  // fail the same way, so it is not lent again.
  Error query_error(PGresult* res) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
    std::string msg = trimmed(PQresultErrorMessage(res));
    if (msg.empty()) msg = trimmed(PQerrorMessage(c()));
    Error e(Error::Kind::query, std::move(msg), state ? state : "", constraint ? constraint : "");
    if (ends_session(e.sqlstate())) broken = true;
    return e;
  }

  // Waits until libpq holds a whole result. With `look_first` it first reads what has
  // already arrived: a wait would see that only after the thread's other ready work.
  asio::awaitable<void> until_result(Clock::time_point deadline, bool look_first) {
    if (look_first && PQisBusy(c()) && !PQconsumeInput(c())) throw connection_error();
    while (PQisBusy(c())) {
      co_await wait(Descriptor::wait_read, deadline);
      if (!PQconsumeInput(c())) throw connection_error();
    }
  }

  // The next result of a pipeline, waiting for it; the end marker that follows each
  // statement's result is skipped. Only the first result follows the send closely.
  asio::awaitable<PGresult*> next_pipeline_result(bool first) {
    for (int ends = 0;;) {
      co_await until_result(deadline, !first || ends > 0);
      if (PGresult* res = PQgetResult(c())) co_return res;
      // One end marker between two results; more means the results ran out.
      if (++ends > 1) throw connection_error("pipeline out of step: ");
    }
  }

  // What a sent pipeline needs to read its results: the statements prepared on the way
  // (their names, to cache once the server agrees; a text that comes again in the same
  // pipeline uses the name prepared for its first use), and whether a check leads it.
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  struct SentPipeline {
    std::vector<std::string> preparing;
    std::vector<std::size_t> prepared_by;
    bool checked = false;
  };
  std::optional<SentPipeline> presented;  // sent by start_checked_pipeline, not yet read

  // A reader of a shared pipeline (see Connection::shared_pipeline). Its results come after
  // those of the readers before it: it waits until it is first, then reads them.
  struct Turn {
    explicit Turn(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
    asio::steady_timer wake;  // cancelled when the turn comes, or when the connection broke
    bool come = false;        // the readers before it are done
    bool failed = false;      // the connection broke before this reader's check was answered
  };
  std::deque<Turn*> turns;  // the readers whose statements are sent and not yet read, in order
  // How long a reader of a shared pipeline takes from its turn to its last result (a moving
  // average), and when the first one's turn came: what a reader joining now would wait.
  Clock::duration turn_time{};
  Clock::time_point turn_started{};
  // Readers of a shared pipeline may run on several threads of one executor: share_mu guards
  // the connection while they use it (libpq, the statement cache, the turns, the flags), and
  // the first reader lets go of it while it waits for the server (share_lock).
  mutable std::mutex share_mu;
  std::unique_lock<std::mutex>* share_lock = nullptr;

  // Wakes a turn. With share_mu held.
  static void wake(Turn& t, bool failed) {
    t.come = true;
    t.failed = failed;
    t.wake.cancel();
  }

  // The first reader is done: the next one reads, or, when none is left, the connection leaves
  // pipeline mode.
  void pass_turn() {
    turns.pop_front();
    if (!turns.empty())
      wake(*turns.front(), false);
    else if (!broken)
      leave_pipeline();
  }

  // The connection broke: the readers after the first learn that their checks failed. The
  // first one, reading, finds out for itself.
  void fail_turns() {
    broken = true;
    for (std::size_t i = 1; i < turns.size(); ++i) wake(*turns[i], true);
    if (!turns.empty()) turns.resize(1);
  }

  // Another reader may send its statements behind those in flight. With share_mu held.
  bool shareable() const {
    return !broken && !check_started && PQstatus(c()) == CONNECTION_OK && (!turns.empty() || !busy);
  }

  // The first reader's read failed: it leaves, and so do the readers after it.
  void fail_first_turn() {
    fail_turns();
    turns.clear();
  }

  // Sends a pipeline without waiting: what the socket does not take is left for flush().
  // With `check`, that statement goes first, before the first statement's sync: libpq
  // sends at every sync and the server answers at every sync, so a check with a sync of
  // its own would cost a write and a wake-up on each side. Should the check fail, the rest
  // of that segment is aborted, which does not matter: its results are then not read.
  SentPipeline send_pipeline(const std::vector<Query>& queries, const char* check) {
    if (!PQenterPipelineMode(c())) throw connection_error();
    busy = true;
    SentPipeline sent{std::vector<std::string>(queries.size()), std::vector<std::size_t>(queries.size(), none),
                      check != nullptr};
    if (check && (!PQsendQueryParams(c(), check, 0, nullptr, nullptr, nullptr, nullptr, 0) ||
                  (queries.empty() && !PQpipelineSync(c()))))
      throw connection_error();
    std::vector<std::string>& preparing = sent.preparing;
    std::vector<std::size_t>& prepared_by = sent.prepared_by;
    std::unordered_map<std::string_view, std::size_t> new_here;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const std::vector<const char*> values = queries[i].params.pointers();
      const int n = static_cast<int>(values.size());
      const std::string& sql = queries[i].sql;
      auto it = statements.find(sql);
      auto earlier = new_here.find(sql);
      const char* name = nullptr;
      if (it != statements.end()) {
        name = it->second.c_str();
      } else if (earlier != new_here.end()) {
        prepared_by[i] = earlier->second;
        name = preparing[earlier->second].c_str();
      } else if (prepared_names < max_prepared_statements) {
        preparing[i] = "q" + std::to_string(++statement_counter);
        ++prepared_names;
        new_here.emplace(sql, i);
        if (!PQsendPrepare(c(), preparing[i].c_str(), sql.c_str(), n, nullptr)) throw connection_error();
        name = preparing[i].c_str();
      }
      const int sent = name ? PQsendQueryPrepared(c(), name, n, values.data(), nullptr, nullptr, 0)
                            : PQsendQueryParams(c(), sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
      if (!sent || !PQpipelineSync(c())) throw connection_error();
    }
    return sent;
  }

  // The sync that ends each statement of a pipeline.
  asio::awaitable<void> pipeline_sync() {
    PGresult* sync = co_await next_pipeline_result(false);
    const ExecStatusType sync_status = PQresultStatus(sync);
    PQclear(sync);
    if (sync_status != PGRES_PIPELINE_SYNC) throw connection_error("pipeline out of step: ");
  }

  // Reads the answer to the statement sent ahead of a pipeline's first (send_pipeline's
  // `check`): its failure, if it failed. With no statements after it, its sync as well. With
  // `opened`, whether it opened a transaction block.
  asio::awaitable<std::optional<Error>> lead_result(bool sent_just_now, bool alone, bool* opened = nullptr) {
    PGresult* lead = co_await next_pipeline_result(sent_just_now);
    const Result owner(lead);
    const ExecStatusType status = PQresultStatus(lead);
    std::optional<Error> failed;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
      failed.emplace(query_error(lead));
    if (opened) *opened = opens_block(owner);
    if (alone) co_await pipeline_sync();
    co_return failed;
  }

  // Reads the results of a sent and flushed pipeline (after its check, when it has one),
  // and leaves pipeline mode.
  asio::awaitable<std::vector<std::variant<Result, Error>>> receive_pipeline(const std::vector<Query>& queries,
                                                                             SentPipeline sent) {
    auto out = co_await receive_results(queries, std::move(sent));
    leave_pipeline();
    co_return out;
  }

  void leave_pipeline() {
    if (!PQexitPipelineMode(c())) throw connection_error();
    busy = false;
    if (PQstatus(c()) != CONNECTION_OK) throw connection_error();
  }

  // The results of one sent pipeline's statements, read in order.
  asio::awaitable<std::vector<std::variant<Result, Error>>> receive_results(const std::vector<Query>& queries,
                                                                            SentPipeline sent) {
    const std::vector<std::string>& preparing = sent.preparing;
    const std::vector<std::size_t>& prepared_by = sent.prepared_by;
    bool first = !sent.checked;
    std::vector<std::variant<Result, Error>> out;
    out.reserve(queries.size());
    std::vector<std::optional<Error>> prepare_failed(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      std::optional<Error> failure;
      if (!preparing[i].empty()) {
        PGresult* prepared = co_await next_pipeline_result(std::exchange(first, false));
        const Result owner(prepared);
        if (PQresultStatus(prepared) == PGRES_COMMAND_OK) {
          statements.emplace(queries[i].sql, preparing[i]);
        } else {
          --prepared_names;
          failure.emplace(query_error(prepared));
          prepare_failed[i] = failure;
        }
      } else if (prepared_by[i] != none && prepare_failed[prepared_by[i]]) {
        // Its text failed to prepare earlier in the pipeline: the same failure, as alone.
        failure = prepare_failed[prepared_by[i]];
      }
      PGresult* raw = co_await next_pipeline_result(std::exchange(first, false));
      Result res(raw);
      switch (PQresultStatus(raw)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: out.emplace_back(std::move(res)); break;
        case PGRES_PIPELINE_ABORTED:  // after its own failed prepare
          out.emplace_back(failure ? std::move(*failure)
                                   : Error(Error::Kind::query, "statement not run: its pipeline was aborted"));
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH: broken = true; throw Error(Error::Kind::usage, "COPY is not supported");
        default: out.emplace_back(failure ? std::move(*failure) : query_error(raw)); break;
      }
      co_await pipeline_sync();
    }
    co_return out;
  }

  asio::awaitable<std::vector<std::variant<Result, Error>>> pipeline(const std::vector<Query>& queries) {
    SentPipeline sent = send_pipeline(queries, nullptr);
    co_await flush(deadline);
    co_return co_await receive_pipeline(queries, std::move(sent));
  }

  // Reads every result of the command sent last. Returns the last one; a failed
  // statement throws once all results are read, leaving the connection ready. With
  // `sent_earlier` the answer may already be there (see until_result).
  asio::awaitable<Result> collect(Clock::time_point deadline, bool sent_earlier = false) {
    Result last;
    std::optional<Error> failure;
    for (bool look_first = sent_earlier;; look_first = true) {
      co_await until_result(deadline, look_first);
      PGresult* res = PQgetResult(c());
      if (!res) break;
      switch (PQresultStatus(res)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: last = Result(res); break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          PQclear(res);
          broken = true;
          throw Error(Error::Kind::usage, "COPY is not supported");
        default: {
          if (!failure) failure.emplace(query_error(res));
          PQclear(res);
          break;
        }
      }
    }
    busy = false;
    if (PQstatus(c()) != CONNECTION_OK) {
      broken = true;
      if (failure) throw Error(Error::Kind::connection, failure->what(), failure->sqlstate());
      throw connection_error();
    }
    if (failure) throw std::move(*failure);
    co_return last;
  }

  // Simple-query protocol: one round trip for text that may hold several statements.
  asio::awaitable<Result> simple(const char* sql, Clock::time_point deadline) {
    if (!PQsendQuery(c(), sql)) throw connection_error();
    busy = true;
    co_await flush(deadline);
    co_return co_await collect(deadline);
  }

  // Runs an abandoned transaction's ROLLBACK before the next statement.
  asio::awaitable<void> before_statement() {
    ensure_open();
    if (rollback_pending) {
      co_await simple("ROLLBACK", deadline);
      rollback_pending = false;
    }
  }

  asio::awaitable<Result> run_prepared(std::string_view sql, const std::vector<const char*>& values) {
    const int n = static_cast<int>(values.size());
    auto it = statements.find(sql);
    if (it == statements.end() && prepared_names < max_prepared_statements) {
      std::string name = "q" + std::to_string(++statement_counter);
      std::string text(sql);
      if (!PQsendPrepare(c(), name.c_str(), text.c_str(), n, nullptr)) throw connection_error();
      busy = true;
      co_await flush(deadline);
      co_await collect(deadline);
      ++prepared_names;
      it = statements.emplace(std::move(text), std::move(name)).first;
    }
    int sent = it != statements.end()
                   ? PQsendQueryPrepared(c(), it->second.c_str(), n, values.data(), nullptr, nullptr, 0)
                   : PQsendQueryParams(c(), std::string(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
    if (!sent) throw connection_error();
    busy = true;
    co_await flush(deadline);
    co_return co_await collect(deadline);
  }

  // The server refuses a cached statement's plan because a schema change altered its
  // result columns: the statement must be prepared again.
  bool plan_changed(const Error& e, std::string_view sql) const {
    return e.kind() == Error::Kind::query && e.sqlstate() == sqlstate_cached_plan_changed && statements.contains(sql);
  }

  // Forgets a prepared statement whose plan the server refuses to reuse.
  asio::awaitable<void> forget_statement(std::string_view sql) {
    auto it = statements.find(sql);
    if (it == statements.end()) co_return;
    std::string name = std::move(it->second);
    statements.erase(it);
    if (PQtransactionStatus(c()) == PQTRANS_IDLE) {
      co_await simple(("DEALLOCATE " + name).c_str(), deadline);
      --prepared_names;
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const asio::any_io_executor& Connection::executor() const noexcept { return impl_->executor; }

void Connection::move_to(const asio::any_io_executor& executor) {
  if (impl_->executor == executor) return;
  const int fd = impl_->socket->release();
  impl_->socket = std::make_unique<Descriptor>(executor, fd);
  impl_->executor = executor;
}

Connection::~Connection() {
  if (impl_) impl_->socket.reset();  // our dup first; PQfinish then closes libpq's socket
}

asio::awaitable<std::unique_ptr<Connection>> Connection::connect(asio::any_io_executor executor,
                                                                 const ConnectParams& params,
                                                                 Clock::time_point deadline) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params.values) {
    if (v.empty()) continue;
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  ConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) throw Error(Error::Kind::connection, "out of memory while connecting");
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) throw Error(Error::Kind::connection, trimmed(PQerrorMessage(conn.get())));

  // While connecting, libpq may close its socket and open another one (next address or
  // host, SSL retry), so each wait uses a fresh duplicate of the current socket.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) throw Error(Error::Kind::connection, trimmed(PQerrorMessage(conn.get())));
    Descriptor socket(executor, dup_socket(conn.get()));
    try {
      co_await wait_until(socket, status == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write,
                          deadline);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::timed_out)
        throw Error(Error::Kind::timeout, "timed out while connecting to the server");
      throw Error(Error::Kind::connection, std::string("waiting for the server failed: ") + e.what());
    }
    status = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) throw Error(Error::Kind::connection, trimmed(PQerrorMessage(conn.get())));

  auto impl = std::make_unique<Impl>();
  impl->executor = executor;
  impl->socket = std::make_unique<Descriptor>(executor, dup_socket(conn.get()));
  impl->conn = std::move(conn);
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

asio::awaitable<Result> Connection::query_params(std::string_view sql, Params params) {
  Impl& m = *impl_;
  m.start_operation();
  co_await m.before_statement();
  const std::vector<const char*> values = params.pointers();
  try {
    co_return co_await m.run_prepared(sql, values);
  } catch (const Error& e) {
    // A statement prepared before a schema change whose result columns changed: prepare
    // it again, unless a transaction is open (the error has aborted it).
    if (!m.plan_changed(e, sql)) throw;
  }
  co_await m.forget_statement(sql);
  if (PQtransactionStatus(m.c()) != PQTRANS_IDLE)
    throw Error(Error::Kind::query, "cached plan must not change result type", sqlstate_cached_plan_changed);
  co_return co_await m.run_prepared(sql, values);
}

namespace {

// Statements of a pipeline prepared before a schema change that altered their result columns:
// each is forgotten, so that its next use prepares it again. One that ran as its own implicit
// transaction is then prepared again and run alone, as query_params does. One that ran inside
// a transaction block (open when the pipeline began, or opened by a statement before it)
// keeps its failure: the block is aborted, and a run of its own would commit the statement
// without the rest of the block.
asio::awaitable<void> rerun_changed_plans(Connection::Impl& m, const std::vector<Query>& queries,
                                          std::vector<std::variant<Result, Error>>& out, bool in_block) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* e = std::get_if<Error>(&out[i]);
    if (!e || !m.plan_changed(*e, queries[i].sql)) {
      const auto* r = std::get_if<Result>(&out[i]);
      in_block = in_block || (r && opens_block(*r));
      continue;
    }
    co_await m.forget_statement(queries[i].sql);
    if (in_block || PQtransactionStatus(m.c()) != PQTRANS_IDLE) continue;
    try {
      out[i] = co_await m.run_prepared(queries[i].sql, queries[i].params.pointers());
    } catch (const Error& again) {
      if (again.kind() != Error::Kind::query) throw;
      out[i] = again;
    }
  }
}

}  // namespace

asio::awaitable<std::vector<std::variant<Result, Error>>> Connection::pipeline(std::vector<Query> queries) {
  Impl& m = *impl_;
  m.start_operation();
  co_await m.before_statement();
  const bool in_block = PQtransactionStatus(m.c()) != PQTRANS_IDLE;
  auto out = co_await m.pipeline(queries);
  co_await rerun_changed_plans(m, queries, out, in_block);
  co_return out;
}

asio::awaitable<std::vector<std::variant<Result, Error>>> Connection::pipeline_after(std::string_view lead,
                                                                                     std::vector<Query> queries) {
  Impl& m = *impl_;
  m.start_operation();
  co_await m.before_statement();
  bool in_block = PQtransactionStatus(m.c()) != PQTRANS_IDLE;
  const std::string lead_sql(lead);
  Impl::SentPipeline sent = m.send_pipeline(queries, lead_sql.c_str());
  co_await m.flush(m.deadline);
  bool opened = false;
  std::optional<Error> failed = co_await m.lead_result(true, queries.empty(), &opened);
  auto out = co_await m.receive_pipeline(queries, std::move(sent));
  if (failed) throw std::move(*failed);
  co_await rerun_changed_plans(m, queries, out, in_block || opened);
  co_return out;
}

bool Connection::start_checked_pipeline(const std::vector<Query>& queries) noexcept {
  Impl& m = *impl_;
  if (m.presented || m.check_started || m.broken || m.busy || PQstatus(m.c()) != CONNECTION_OK) return false;
  try {
    m.presented = m.send_pipeline(queries, m.check_sql());
    return true;
  } catch (...) {
    m.broken = true;
    return false;
  }
}

asio::awaitable<std::optional<std::vector<std::variant<Result, Error>>>> Connection::shared_pipeline(
    const std::vector<Query>& queries, Clock::duration check_timeout, Clock::duration* took) {
  Impl& m = *impl_;
  Impl::Turn turn(m.executor);
  std::unique_lock lock(m.share_mu);
  Impl::SentPipeline sent;
  if (m.presented && m.turns.empty()) {
    sent = std::move(*m.presented);
    m.presented.reset();
  } else {
    if (!m.shareable()) co_return std::nullopt;
    try {
      sent = m.send_pipeline(queries, "");
    } catch (const Error&) {
      m.fail_turns();
      co_return std::nullopt;
    }
    // What the socket does not take now goes out with the first reader's next flush.
    if (PQflush(m.c()) < 0) {
      m.fail_turns();
      co_return std::nullopt;
    }
  }
  m.turns.push_back(&turn);
  if (m.turns.size() > 1) {
    // Waits for its turn, the wait started under share_mu so that the wake cannot come
    // between the look and the start.
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&turn, &lock](auto handler) {
          if (turn.come) turn.wake.expires_at(Clock::time_point::min());
          turn.wake.async_wait(std::move(handler));
          lock.unlock();
        },
        token);
    lock.lock();
    if (turn.failed) co_return std::nullopt;
  }
  // This reader is first: its results are the next to come. The clocks start now, so that
  // a reader behind a long one is not timed out by the wait for it.
  m.share_lock = &lock;
  struct Unshare {
    Impl& m;
    ~Unshare() { m.share_lock = nullptr; }
  } unshare{m};
  m.turn_started = Clock::now();
  m.start_operation();
  if (check_timeout < m.answer_timeout) m.deadline = std::min(m.deadline, Clock::now() + check_timeout);
  try {
    co_await m.flush(m.deadline);
    if (auto failed = co_await m.lead_result(false, queries.empty())) throw std::move(*failed);
  } catch (const Error&) {
    m.fail_first_turn();
    co_return std::nullopt;
  }
  m.rollback_pending = false;
  m.start_operation();
  std::vector<std::variant<Result, Error>> out;
  try {
    out = co_await m.receive_results(queries, std::move(sent));
  } catch (...) {
    m.fail_first_turn();
    throw;
  }
  const Clock::duration turn_took = Clock::now() - m.turn_started;
  m.turn_time += (turn_took - m.turn_time) / 8;
  if (took) *took = turn_took;
  // A statement prepared before a schema change whose result columns changed: forgotten
  // here (its name stays on the server), and the reader sends its statements again.
  bool stale = false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (const auto* e = std::get_if<Error>(&out[i]); e && m.plan_changed(*e, queries[i].sql)) {
      m.statements.erase(queries[i].sql);
      stale = true;
    }
  try {
    m.pass_turn();
  } catch (const Error&) {
    m.broken = true;  // it could not leave pipeline mode: it is not lent again
  }
  if (stale) co_return std::nullopt;
  co_return out;
}

bool Connection::shareable() const noexcept {
  std::lock_guard lock(impl_->share_mu);
  return impl_->shareable();
}

Clock::duration Connection::expected_wait(Clock::time_point now) const noexcept {
  std::lock_guard lock(impl_->share_mu);
  const Impl& m = *impl_;
  if (m.turns.empty()) return {};
  return std::max(m.turn_time * static_cast<int>(m.turns.size()), now - m.turn_started);
}

std::size_t Connection::sharing_readers() const noexcept {
  std::lock_guard lock(impl_->share_mu);
  return impl_->turns.size();
}

asio::awaitable<Result> Connection::execute(std::string_view sql) {
  Impl& m = *impl_;
  m.start_operation();
  co_await m.before_statement();
  co_return co_await m.simple(std::string(sql).c_str(), m.deadline);
}

asio::awaitable<void> Connection::check(Clock::time_point deadline) {
  Impl& m = *impl_;
  m.start_operation();
  m.deadline = std::min(m.deadline, deadline);
  if (m.check_started) {
    m.check_started = false;
    co_await m.flush(m.deadline);
    co_await m.collect(m.deadline, true);
  } else {
    m.ensure_open();
    co_await m.simple(m.check_sql(), m.deadline);
  }
  m.rollback_pending = false;
}

bool Connection::start_check() noexcept {
  Impl& m = *impl_;
  if (m.check_started) return true;
  if (m.broken || m.busy || PQstatus(m.c()) != CONNECTION_OK) return false;
  if (!PQsendQuery(m.c(), m.check_sql()) || PQflush(m.c()) < 0) {
    m.broken = true;
    return false;
  }
  m.busy = true;
  m.check_started = true;
  return true;
}

bool Connection::broken() const noexcept {
  return impl_->broken || impl_->busy || PQstatus(impl_->c()) != CONNECTION_OK;
}

bool Connection::in_transaction() const noexcept {
  return !impl_->rollback_pending && PQtransactionStatus(impl_->c()) != PQTRANS_IDLE;
}

void Connection::request_rollback() noexcept { impl_->rollback_pending = true; }

Clock::time_point Connection::created() const noexcept { return impl_->created; }

void Connection::set_answer_timeout(Clock::duration timeout) noexcept { impl_->answer_timeout = timeout; }

void Connection::set_deadline(Clock::time_point deadline) noexcept { impl_->bound = deadline; }

}  // namespace pg
