// The libpq wrapper: connecting, waiting on the socket against deadlines, flushing, the
// simple-query and extended protocols, and the connection's flags. Only the files of
// libs/pg/src that include libpq-fe.h call PQ* functions: this one, result.cpp,
// statements.cpp, pipeline.cpp and shared_pipeline.cpp (the connection wrapper); the pool,
// transactions and params never do. A connection is driven in libpq's non-blocking mode;
// the coroutine waits for socket readiness through Asio, so no worker thread ever blocks on
// the server.
#include "connection_impl.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace pg {

namespace {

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

// Waits until the descriptor is ready or the deadline passes (then completes with
// error::timed_out). The socket wait and the timer race; whichever handler runs first
// cancels the other and resumes the caller. Both run on the descriptor's executor, whose one
// thread runs them one after the other.
struct DeadlineWait {
  explicit DeadlineWait(const asio::any_io_executor& ex) : timer(ex) {}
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
      if (state->done) return;
      state->done = true;
      if (ec == asio::error::timed_out)
        state->descriptor->cancel();
      else
        state->timer.cancel();
      state->descriptor = nullptr;
      auto ex = asio::get_associated_executor(*h, state->timer.get_executor());
      asio::dispatch(ex, [h, ec]() mutable { std::move (*h)(ec); });
    };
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

}  // namespace

// ---- Connection ----

// Starts an operation's clock.
void Connection::Impl::start_operation() {
  const Clock::time_point now = Clock::now();
  deadline = answer_timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + answer_timeout;
  deadline = std::min(deadline, bound);
}

// The statement that makes the connection fit for a new user.
const char* Connection::Impl::check_sql() const {
  return rollback_pending || PQtransactionStatus(c()) != PQTRANS_IDLE ? "ROLLBACK" : "";
}

Error Connection::Impl::connection_error(std::string prefix) {
  broken = true;
  std::string msg = trimmed(PQerrorMessage(c()));
  if (msg.empty()) msg = "connection to the server was lost";
  return Error(Error::Kind::connection, prefix + msg);
}

void Connection::Impl::ensure_open() {
  if (broken || busy || PQstatus(c()) != CONNECTION_OK) {
    broken = true;
    throw Error(Error::Kind::connection, "connection is broken");
  }
}

// Asio starts every descriptor wait by re-arming it in epoll (EPOLL_CTL_MOD), which
// reports input that arrived before the wait began, so nothing already buffered in the
// kernel is missed although the reactor is edge-triggered.
asio::awaitable<void> Connection::Impl::wait(WaitType type, Clock::time_point deadline) {
  try {
    co_await wait_until(*socket, type, deadline);
  } catch (const boost::system::system_error& e) {
    broken = true;
    if (e.code() == asio::error::timed_out) throw Error(Error::Kind::timeout, "the server did not answer in time");
    throw Error(Error::Kind::connection, std::string("waiting for the server failed: ") + e.what());
  }
}

// Sends what libpq has buffered.
asio::awaitable<void> Connection::Impl::flush(Clock::time_point deadline) {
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
Error Connection::Impl::query_error(PGresult* res) {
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
asio::awaitable<void> Connection::Impl::until_result(Clock::time_point deadline, bool look_first) {
  if (look_first && PQisBusy(c()) && !PQconsumeInput(c())) throw connection_error();
  while (PQisBusy(c())) {
    co_await wait(Descriptor::wait_read, deadline);
    if (!PQconsumeInput(c())) throw connection_error();
  }
}

// Reads every result of the command sent last. Returns the last one; a failed
// statement throws once all results are read, leaving the connection ready. With
// `sent_earlier` the answer may already be there (see until_result). With `rows`, the rows
// of a statement in single-row mode go there one by one; a throw from it breaks the
// connection, whose other results are then never read.
asio::awaitable<Result> Connection::Impl::collect(Clock::time_point deadline, bool sent_earlier, const RowSink* rows) {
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
      case PGRES_SINGLE_TUPLE: {
        const Result row(res);
        if (!rows) break;
        try {
          (*rows)(row);
        } catch (...) {
          broken = true;
          throw;
        }
        break;
      }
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
asio::awaitable<Result> Connection::Impl::simple(const char* sql, Clock::time_point deadline) {
  if (!PQsendQuery(c(), sql)) throw connection_error();
  busy = true;
  co_await flush(deadline);
  co_return co_await collect(deadline);
}

// Runs an abandoned transaction's ROLLBACK before the next statement.
asio::awaitable<void> Connection::Impl::before_statement() {
  ensure_open();
  if (rollback_pending) {
    co_await simple("ROLLBACK", deadline);
    rollback_pending = false;
  }
}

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
  co_return co_await impl_->query_prepared(sql, params, nullptr);
}

asio::awaitable<Result> Connection::query_rows(std::string_view sql, Params params,
                                               const std::function<void(const Result&)>& row) {
  co_return co_await impl_->query_prepared(sql, params, &row);
}

asio::awaitable<Result> Connection::Impl::query_prepared(std::string_view sql, const Params& params,
                                                         const RowSink* rows) {
  start_operation();
  co_await before_statement();
  const std::vector<const char*> values = params.pointers();
  try {
    co_return co_await run_prepared(sql, values, rows);
  } catch (const Error& e) {
    // A statement prepared before a schema change whose result columns changed: prepare
    // it again, unless a transaction is open (the error has aborted it). The server refuses
    // the plan before it sends a row, so `rows` has had none.
    if (!plan_changed(e, sql)) throw;
  }
  co_await forget_statement(sql);
  if (PQtransactionStatus(c()) != PQTRANS_IDLE)
    throw Error(Error::Kind::query, "cached plan must not change result type", sqlstate_cached_plan_changed);
  co_return co_await run_prepared(sql, values, rows);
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
