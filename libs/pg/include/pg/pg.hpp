#pragma once
// Asynchronous PostgreSQL client on Asio: connections, a connection pool, results and
// transactions. Only the files of src that include libpq-fe.h (the connection wrapper) talk
// to libpq; the pool, transactions and params never call PQ*, and everything here is
// libpq-free.
//
// Typical use, inside a coroutine on an io_context run by one thread:
//
//   auto pool = co_await pg::Pool::create(ex, params);
//   auto conn = co_await pool.acquire();
//   pg::Result r = co_await conn.query("SELECT name FROM drivers WHERE id = $1", std::int16_t{3});
//   std::string name = r.get<std::string>(0, 0);
//
// All operations report failures by throwing pg::Error.
//
// Threads. Every executor a connection waits on or a pool's borrower runs on must be run by
// one thread at a time (an io_context run by one thread, or a strand): a connection's waits
// and the readers sharing an executor's connections take no lock. A pool may be used from
// several such executors on several threads at once.

#include "base/traits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct pg_result;  // libpq's PGresult, kept opaque here

namespace pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Connection keywords in the order handed to libpq (PQconnectStartParams, no dbname
// expansion): every value is passed verbatim, so a password holding "@", "/" or ":" is
// just a password. A keyword with an empty value is not passed at all, which leaves it to
// libpq's own defaults and environment (PGSSLMODE, PGPASSFILE, PGAPPNAME, ...).
struct ConnectParams {
  std::vector<std::pair<std::string, std::string>> values;

  // Sets (or replaces) one keyword, e.g. set("host", "localhost").set("port", "5432").
  ConnectParams& set(std::string keyword, std::string value);
  // The value of a keyword, or nullptr when it is not set.
  const std::string* find(std::string_view keyword) const;
};

// Who borrows from a pool: readers, or urgent borrowers (work that must not queue behind
// reads, such as a live feed's writes). How the pool serves each class is explained above
// class Pool.
enum class Priority { reader, urgent };

// The pool's bounds; how they act is explained above class Pool.
struct PoolSettings {
  // Connections open at most: idle, lent or being opened.
  std::size_t max_connections = 10;
  // Of max_connections, how many readers never hold. Less than max_connections.
  std::size_t reserved_for_urgent = 0;
  // Connections opened by Pool::create (at least one), and kept open by the idle sweep.
  std::size_t min_connections = 0;
  // How long one borrow may take, over every connection it tries.
  Clock::duration acquire_timeout = std::chrono::seconds(30);
  // An idle connection unused this long is closed.
  Clock::duration idle_timeout = std::chrono::seconds(600);
  // A connection this old is closed rather than lent again.
  Clock::duration max_lifetime = std::chrono::seconds(1800);
  // Connections are checked before they are lent (all but those just opened).
  bool test_before_acquire = true;
  // How long one operation on a lent connection may wait for the server's answer (see
  // Connection::set_answer_timeout), and how long the check before lending one may take. A
  // connection that misses either is closed: a server that stops answering (frozen, or
  // behind a partition) ends the request instead of holding it, and the next borrow gets a
  // fresh connection.
  Clock::duration answer_timeout = std::chrono::seconds(30);
  Clock::duration check_timeout = std::chrono::seconds(5);
};

class Error : public std::runtime_error {
 public:
  enum class Kind {
    query,       // the server refused a statement; the connection stays usable unless the
                 // error is one of the session (see Connection::broken)
    connection,  // connecting failed or the connection broke; it is not reused
    timeout,     // no connection became available within the acquire timeout, or the
                 // server did not answer within the answer timeout (the connection is broken)
    usage,       // a value could not be sent or read as asked (NULL, bad text, NUL byte)
  };

  Error(Kind kind, std::string message, std::string sqlstate = {}, std::string constraint = {});

  Kind kind() const noexcept { return kind_; }
  // Five-character SQLSTATE from the server, empty when the error did not come from it.
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // The name of the constraint that the statement violated, as the server reports it;
  // empty when the error names none.
  const std::string& constraint() const noexcept { return constraint_; }

 private:
  Kind kind_;
  std::string sqlstate_;
  std::string constraint_;
};

// Bound statement parameters, sent in text format with their types left for the server
// to infer from the statement. Supported: integers (int16/32/64), bool, std::string,
// std::string_view, const char*, std::nullopt, std::optional<T> (empty = NULL) and
// std::vector<int16_t/int32_t/int64_t> (one-dimensional arrays).
class Params {
 public:
  void add_null();
  void add_text(std::string_view text);  // throws Error(usage) when it holds a NUL byte
  void add_integer(std::int64_t value);
  void add_bool(bool value);
  void add_array(const std::int16_t* data, std::size_t n);
  void add_array(const std::int32_t* data, std::size_t n);
  void add_array(const std::int64_t* data, std::size_t n);

  template <class T>
  void add(const T& value);

  std::size_t size() const noexcept { return offsets_.size(); }
  // Pointers for libpq: one NUL-terminated text per parameter, nullptr for NULL. Valid
  // until the next add.
  std::vector<const char*> pointers() const;

 private:
  std::string buffer_;
  std::vector<std::ptrdiff_t> offsets_;  // -1 marks NULL
};

// One statement of a pipeline with its bound parameters.
struct Query {
  std::string sql;
  Params params;
};

namespace detail {
// Text-format decoders; false when the text is not a value of the type.
bool decode(std::string_view text, std::int16_t& out);
bool decode(std::string_view text, std::int32_t& out);
bool decode(std::string_view text, std::int64_t& out);
bool decode(std::string_view text, bool& out);
bool decode(std::string_view text, std::string& out);
bool decode(std::string_view text, std::string_view& out);
bool decode(std::string_view text, std::vector<std::int16_t>& out);
bool decode(std::string_view text, std::vector<std::int32_t>& out);
bool decode(std::string_view text, std::vector<std::int64_t>& out);
}  // namespace detail

// Fast decoders of the two commonest text forms, inline for readers that decode values by the
// thousand (the ORM's row reader). decode() below takes these forms and the rarer ones (arrays
// with explicit bounds). Both run on any thread.
//
// A whole text as a decimal integer of T (an integer type): digits with a leading "-" for
// signed types, nothing else; false when the text is not one or does not fit.
template <class T>
inline bool decode_integer(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// A one-dimensional integer array without explicit bounds, "{1,2,3}" or "{}", into `out`
// (emptied first); false for any other text (explicit bounds, NULL elements, nesting).
template <class T>
inline bool decode_braced_array(std::string_view text, std::vector<T>& out) {
  out.clear();
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  text = text.substr(1, text.size() - 2);
  if (text.empty()) return true;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    T value;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc()) return false;
    out.push_back(value);
    if (next == end) return true;
    if (*next != ',') return false;
    p = next + 1;
  }
}

// Decodes one value's text (as Result::raw gives it) into `out`, with the decoders that
// Result::get uses; false when the text is not a value of the type. T is one of int16_t,
// int32_t, int64_t, bool, std::string, std::string_view or std::vector<int16_t/int32_t/
// int64_t>. For readers that walk a result's text themselves; runs on any thread.
template <class T>
bool decode(std::string_view text, T& out) {
  return detail::decode(text, out);
}

// The rows of one statement (text format). Values handed out as string_view point into
// the result and stay valid while it lives.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* res) noexcept;

  int rows() const noexcept { return rows_; }
  int columns() const noexcept { return columns_; }
  std::string_view column_name(int column) const;
  // Column number of a name, or -1 when no column has it.
  int column_index(std::string_view name) const noexcept;
  // Type OID of a column (21 smallint, 23 integer, 20 bigint, 25 text, ...).
  std::uint32_t column_type(int column) const noexcept;

  bool is_null(int row, int column) const noexcept;
  // The value's text without copying, or nullopt for NULL.
  std::optional<std::string_view> raw(int row, int column) const noexcept;

  // Decodes one value. T is one of int16_t, int32_t, int64_t, bool, std::string,
  // std::string_view, std::vector<int16_t/int32_t/int64_t>, or std::optional of one of
  // them (NULL gives nullopt). NULL into a non-optional T, or text that is not a T,
  // throws Error(usage) naming the column.
  template <class T>
  T get(int row, int column) const;

  // Rows inserted, updated, deleted, selected, ... as the command tag reports; 0 when none.
  std::int64_t affected_rows() const noexcept;
  // The command tag, e.g. "INSERT 0 1", "COMMIT".
  std::string_view command_tag() const noexcept;

 private:
  struct Deleter {
    void operator()(pg_result* res) const noexcept;
  };
  [[noreturn]] void throw_bad_value(int row, int column, bool null) const;

  std::unique_ptr<pg_result, Deleter> res_;
  int rows_ = 0;
  int columns_ = 0;
};

// One open connection. Not shared between coroutines: one operation at a time.
class Connection {
 public:
  // Opens a connection without blocking a thread (PQconnectPoll on socket readiness).
  // Throws Error(connection) with libpq's message (never the password) on failure, or
  // Error(timeout) when the deadline passes first.
  static asio::awaitable<std::unique_ptr<Connection>> connect(asio::any_io_executor executor,
                                                              const ConnectParams& params,
                                                              Clock::time_point deadline = Clock::time_point::max());

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with bound parameters (extended protocol). Each distinct SQL text
  // is prepared once per connection and then reused, under a name derived from the text
  // alone, so that a name means one statement on every connection. A name the server
  // session holds already (behind a pooler, prepared there by another connection) counts as
  // prepared, except that inside a transaction the failed prepare has aborted it.
  template <class... Args>
  asio::awaitable<Result> query(std::string_view sql, const Args&... args);
  asio::awaitable<Result> query_params(std::string_view sql, Params params);
  // query_params with each row handed to `row` as it arrives (libpq's single-row mode), as a
  // Result of that row alone, rather than all rows gathered first: the caller works on the
  // first rows while the server still sends the rest. Returns the statement's closing Result
  // (its command tag, no rows). Should the statement fail after some rows, `row` has had
  // them and this throws; should `row` throw, the connection is broken and the throw goes on.
  asio::awaitable<Result> query_rows(std::string_view sql, Params params, const std::function<void(const Result&)>& row);

  // Sends every statement at once and then reads their results in order (libpq's
  // pipeline mode): one round trip instead of one per statement. A sync point follows
  // each statement, so each runs as if sent alone after the previous one had finished: a
  // failing statement does not stop the later ones and its slot holds the Error (inside
  // a transaction the failure aborts it, as it would one by one). Throws only when the
  // connection fails. A statement whose prepared plan a schema change made stale is prepared
  // again and run once more on its own, and so is one whose name the server session held
  // already (its failed prepare stopped it), unless it ran inside a transaction block: there
  // its slot keeps the failure (the block is aborted) and only a stale plan is dropped.
  asio::awaitable<std::vector<std::variant<Result, Error>>> pipeline(std::vector<Query> queries);

  // Sends the check (see check()) and then `queries` as a pipeline without waiting, so that
  // the server runs them while the borrower is still on its way; the borrower reads them
  // with shared_pipeline, given the same queries, as the connection's first reader. Only for
  // statements that may be sent again elsewhere: when the check fails, their results are not
  // read. Returns false when nothing could be sent: the connection is then broken.
  bool start_checked_pipeline(const std::vector<Query>& queries) noexcept;

  // Several readers' statements in flight on one connection at once, for statements that may
  // be sent again elsewhere (reads): each reader's go out behind those already sent, after a
  // check of their own and each in a sync segment of its own, so that each runs as its own
  // implicit transaction and a failure of one touches no other reader. A reader reads its
  // results when those before it have read theirs; its check must then be answered within
  // `check_timeout`. Nothing when the statements must be sent again: the check failed, the
  // connection broke before it was answered, a statement's prepared plan went stale, or a
  // statement's name was held by the server session already (it now counts as prepared). A
  // connection that start_checked_pipeline sent a pipeline on serves those statements as
  // its first reader. With `took`, how long the statements took from the reader's turn to
  // their last answer.
  asio::awaitable<std::optional<std::vector<std::variant<Result, Error>>>> shared_pipeline(
      const std::vector<Query>& queries, Clock::duration check_timeout = Clock::duration::max(),
      Clock::duration* took = nullptr);
  // Another reader may join the connection with shared_pipeline now.
  bool shareable() const noexcept;
  // How long a reader joining the connection now would wait for the readers before it to
  // be answered, judged by how long their turns have taken so far.
  Clock::duration expected_wait(Clock::time_point now) const noexcept;

  // pipeline() with `lead` (a statement without parameters) sent first, in the first
  // statement's sync segment: should `lead` fail, the first statement does not run, and this
  // throws that failure once every result is read. Inside a transaction, as pipeline().
  asio::awaitable<std::vector<std::variant<Result, Error>>> pipeline_after(std::string_view lead,
                                                                           std::vector<Query> queries);

  // Runs SQL text through the simple-query protocol: several statements separated by
  // ";" are allowed, no parameters. Returns the result of the last statement; the first
  // failing statement throws (and the rest of the text is not run).
  asio::awaitable<Result> execute(std::string_view sql);

  // Makes the connection fit for a new user: rolls back an open transaction, otherwise
  // does one round trip to prove the server answers. Throws when it does not. When a
  // check was started (start_check), it waits for that one's answer instead.
  asio::awaitable<void> check(Clock::time_point deadline = Clock::time_point::max());
  // Sends a check without waiting for its answer, so that the round trip overlaps whatever
  // happens before check() is awaited. Returns false when it could not be sent: the
  // connection is then broken.
  bool start_check() noexcept;

  // The connection is broken (or an operation on it was interrupted, or a statement failed
  // with an error of the connection or the session: SQLSTATE class 08, 25006, 57P01 to
  // 57P03) and must be dropped.
  bool broken() const noexcept;
  // A transaction is open (or failed) on the server and no rollback has been requested.
  bool in_transaction() const noexcept;
  // Asks for a ROLLBACK before the next statement on this connection; used when a
  // transaction is abandoned (a destructor cannot wait for the server).
  void request_rollback() noexcept;
  Clock::time_point created() const noexcept;
  // Bounds every later operation (query, pipeline, execute, check): one that has not had the
  // server's whole answer `timeout` after it started throws Error(timeout), and the
  // connection is then broken. Unbounded until set.
  void set_answer_timeout(Clock::duration timeout) noexcept;
  // Bounds every later operation by an instant as well: none waits past `deadline` (then it
  // throws Error(timeout) as above). Clock::time_point::max(): no such bound.
  void set_deadline(Clock::time_point deadline) noexcept;

  // The executor its socket waits on: where its completions run.
  const asio::any_io_executor& executor() const noexcept;
  // Moves the socket's waits to `executor` (the borrower's), so that completions run
  // where the borrower runs. Only while no operation is under way.
  void move_to(const asio::any_io_executor& executor);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
struct PoolState;
}

// A connection borrowed from a Pool; it goes back (or is dropped when broken) when this
// handle is destroyed or release() is called.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::unique_ptr<Connection> conn, std::shared_ptr<detail::PoolState> pool,
                   Priority priority = Priority::reader) noexcept;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection& operator*() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }

  template <class... Args>
  asio::awaitable<Result> query(std::string_view sql, const Args&... args) {
    return conn_->query(sql, args...);
  }
  asio::awaitable<Result> query_params(std::string_view sql, Params params) {
    return conn_->query_params(sql, std::move(params));
  }
  asio::awaitable<Result> execute(std::string_view sql) { return conn_->execute(sql); }
  asio::awaitable<std::vector<std::variant<Result, Error>>> pipeline(std::vector<Query> queries) {
    return conn_->pipeline(std::move(queries));
  }

  // Gives the connection back now.
  void release() noexcept;

 private:
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<detail::PoolState> pool_;
  Priority priority_ = Priority::reader;
};

// Shared handle to a connection pool; copies share one pool. Safe to use from coroutines
// on several threads at once, each on an executor of its own (see Threads above).
//
// How the pool lends its connections:
//
// Limits. At most max_connections are open (idle, lent or being opened). Readers hold at most
// max_connections - reserved_for_urgent at once, counted with those being opened, checked or
// granted for them; urgent borrowers are bound by max_connections alone, so the reserved
// connections stay free for them even while every reader's connection is busy with a long
// read. create() opens min_connections (at least one). A sweep closes idle connections unused
// for idle_timeout while more than min_connections are open, and those older than
// max_lifetime. A borrower handed one older than max_lifetime, or taking an idle one unused
// for idle_timeout, closes it and tries the next. One given back broken or past max_lifetime
// is closed; one given back inside a transaction rolls it back before its next statement.
//
// Order. A borrower that may take a connection now (an urgent one, or a reader while readers
// hold fewer than their limit) gets the most recently returned idle connection that already
// waits on its executor, else the most recently returned one, else a new one, opened on its
// executor, while fewer than max_connections are open. Otherwise it waits in its class's
// queue, in order of request. Whatever comes free (a connection given back, a slot to open
// one) goes to waiting urgent borrowers before waiting readers, and to readers only while they
// hold fewer than their limit. A connection given back goes to the first waiter on its
// executor among the first affine_lookahead of that queue, which can use it at once without
// moving its socket or waking another thread, unless a waiter before that one has already been
// passed over max_passes times: then the first waiter gets it. So no waiter is passed over by
// later ones of its class more than max_passes times (both in pool.cpp). A lent connection waits
// on its borrower's executor.
//
// Checks. With test_before_acquire, every connection lent, except one just opened, is checked
// first (Connection::check): an idle one as the borrower takes it; one given back to a waiter
// has its check sent before the waiter wakes, so that the server answers while the waiter is on
// its way (should it not go out, the connection is closed and the waiter opens a new one in its
// slot). A connection whose check fails, or is not answered within check_timeout, is closed and
// the borrower tries another. A borrower with statements to run first (pipeline(),
// acquire_with()) has them sent with the check, so the check costs no round trip of its own;
// should it fail, their results are not read and they go out again on another connection. They
// go out again as well when one of them had a stale prepared plan, or found its name prepared
// by the server session already (see Connection::shared_pipeline). On a connection just opened, or without test_before_acquire,
// they go out alone once it is lent, and are not sent again.
//
// Readers sharing connections. With pipeline(), the readers of one executor share that
// executor's connections: each is lent to them as one reader's connection and given back when
// the last of its readers is done, so the limits, order and checks above hold for it. A
// reader's statements go out behind those of the readers in flight on it, with a check of their
// own, in libpq's pipeline mode (Connection::shared_pipeline); it reads its answers when those
// before it have read theirs. A reader's usual time is a moving average of how long statements
// led by the same first statement's text took before, from their turn to their last answer; a
// connection's wait is the longer of its readers' usual times together and what their turns
// have taken so far (Connection::expected_wait). A reader of usual time over Lane::short_wait is
// long; one not timed yet counts as short. The reader then takes (constants in pool.cpp):
// - when it is short, the connection, among those without a long reader, whose readers will be
//   answered soonest, within short_wait: a long reader neither joins nor is joined this way;
// - else, when the pool would not lend it a connection at once (readers hold their limit, none
//   is idle and max_connections are open, or others wait already) and its usual time is known
//   and at most Lane::long_wait, the connection whose readers will be answered soonest, within
//   long_wait, so
//   that the server goes on to its statements while ours read the answers before them; a short
//   reader still never goes behind a long one. While any reader waits for the pool, an
//   executor that holds more than its share of the readers' connections (their limit divided
//   among the executors whose readers have used pipeline()) takes none this way, so that its
//   connections go back to the pool for the others;
// - else a connection of the pool, borrowed as above, which its executor's later readers may
//   then join (not one just opened, or one lent without a check: that one runs its statements
//   alone).
// A connection is joined only while another reader may join it (Connection::shareable) and it
// has fewer than Lane::max_readers readers in flight. A reader whose check fails or is
// not answered within check_timeout of its turn, or one of whose statements must be sent again
// (Connection::shared_pipeline says when), sends its statements again, choosing as above.
//
// Deadlines. Each acquire(), pipeline() and acquire_with() has acquire_timeout to get a working
// connection: its waits and the connections it opens end by then, and it tries no other
// connection after it. A handle made by until() bounds that by its own deadline, bounds every
// operation on the connections it lends by it too, and lends its readers a connection of their
// own, shared with no other reader. Every operation on a lent connection waits at most
// answer_timeout for the server's answer.
class Pool {
 public:
  // Creates the pool and opens and checks its first connection (and min_connections in
  // all). Throws Error(usage) when max_connections is 0 or reserved_for_urgent is not below
  // it, and Error(connection) or Error(timeout) when a connection cannot be opened and
  // checked within acquire_timeout.
  static asio::awaitable<Pool> create(asio::any_io_executor executor, ConnectParams params, PoolSettings settings = {});

  // A connection for a borrower of class `priority`, checked and waiting on the caller's
  // executor, lent as explained above. Throws Error(timeout) when it has none by its
  // deadline (acquire_timeout, or this handle's own), Error(connection) when a new
  // connection it needs cannot be opened, and Error(usage) when its wait is cancelled.
  asio::awaitable<PooledConnection> acquire(Priority priority = Priority::reader) const;

  // Runs `queries` as one pipeline (see Connection::pipeline) for a reader, on a connection
  // shared with other readers of the caller's executor or on one of its own, as explained
  // above: their outcomes, one per statement. The statements go out with the connection's
  // check and again should it fail, so only for statements that may run twice: reads. Throws
  // as acquire() does; a failure of the connection once their check was answered (or on a
  // connection lent without one) throws Error(connection) or Error(timeout), and they are not
  // sent again.
  asio::awaitable<std::vector<std::variant<Result, Error>>> pipeline(std::vector<Query> queries) const;

  // acquire(), with `reads` run first on the connection as pipeline() runs them (with its
  // check, and again should that fail), on a connection shared with no other reader: the
  // connection, held by the caller, and their outcomes. Throws as pipeline() does.
  asio::awaitable<std::pair<PooledConnection, std::vector<std::variant<Result, Error>>>> acquire_with(
      Priority priority, std::vector<Query> reads) const;

  // A handle to the same pool for a borrower whose whole work must end by `deadline` (a
  // request bounded from its arrival), or by this handle's own when that is earlier: its
  // acquires wait until then at most (or acquire_timeout, whichever ends first), no
  // operation on a connection it lends waits past it, and its reads share no connection.
  Pool until(Clock::time_point deadline) const;

  std::size_t size() const;  // connections open (idle, lent or being opened)
  std::size_t idle() const;  // connections waiting in the pool
  const PoolSettings& settings() const noexcept;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  // When a borrow through this handle must have ended: acquire_timeout from now, or the
  // handle's own deadline when that comes first.
  Clock::time_point acquire_deadline() const;

  std::shared_ptr<detail::PoolState> state_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// BEGIN ... COMMIT on one connection. Leaving scope without commit() or rollback() makes
// the connection roll back before its next statement (or before the pool lends it again).
class Transaction {
 public:
  // Throws Error(usage) when a transaction is already open on the connection.
  static asio::awaitable<Transaction> begin(Connection& conn);
  static asio::awaitable<Transaction> begin(PooledConnection& conn) { return begin(*conn); }

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Throws Error(query) when the server did not commit (an earlier statement failed, so
  // the server rolled the transaction back instead, or the COMMIT itself failed).
  asio::awaitable<void> commit();
  asio::awaitable<void> rollback();

  // BEGIN and `first` in one round trip: the transaction and `first`'s outcome. BEGIN goes
  // in `first`'s sync segment, so `first` never runs outside the transaction; a failed BEGIN
  // throws.
  static asio::awaitable<std::pair<Transaction, std::variant<Result, Error>>> begin_with(Connection& conn,
                                                                                          Query first);
  // `queries` and then COMMIT in one round trip (a pipeline): their outcomes. When one of
  // them failed, the server rolls the transaction back instead of committing, and the
  // outcomes show which; when none failed and the COMMIT did not commit, this throws as
  // commit() does. A broken connection throws Error(connection): whether COMMIT ran is then
  // unknown.
  asio::awaitable<std::vector<std::variant<Result, Error>>> commit_after(std::vector<Query> queries);

  Connection& connection() const noexcept { return *conn_; }
  template <class... Args>
  asio::awaitable<Result> query(std::string_view sql, const Args&... args) {
    return conn_->query(sql, args...);
  }
  asio::awaitable<Result> execute(std::string_view sql) { return conn_->execute(sql); }

 private:
  explicit Transaction(Connection& conn) noexcept : conn_(&conn) {}
  Connection* conn_;
  bool finished_ = false;
};

// ---- templates ----

template <class T>
void Params::add(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullopt_t>) {
    add_null();
  } else if constexpr (base::is_optional<U>::value) {
    if (value)
      add(*value);
    else
      add_null();
  } else if constexpr (std::is_same_v<U, bool>) {
    add_bool(value);
  } else if constexpr (std::is_integral_v<U>) {
    static_assert(!std::is_same_v<U, char> && sizeof(U) <= 8 && (std::is_signed_v<U> || sizeof(U) < 8),
                  "pg::Params: unsupported integer type");
    add_integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    add_text(std::string_view(value));
  } else if constexpr (std::is_same_v<U, std::vector<std::int16_t>> || std::is_same_v<U, std::vector<std::int32_t>> ||
                       std::is_same_v<U, std::vector<std::int64_t>>) {
    add_array(value.data(), value.size());
  } else {
    static_assert(sizeof(U) == 0, "pg::Params: unsupported parameter type");
  }
}

template <class T>
T Result::get(int row, int column) const {
  if constexpr (base::is_optional<T>::value) {
    if (is_null(row, column)) return std::nullopt;
    return get<typename T::value_type>(row, column);
  } else {
    std::optional<std::string_view> text = raw(row, column);
    T out{};
    if (!text || !detail::decode(*text, out)) throw_bad_value(row, column, !text);
    return out;
  }
}

template <class... Args>
asio::awaitable<Result> Connection::query(std::string_view sql, const Args&... args) {
  Params params;
  (params.add(args), ...);
  return query_params(sql, std::move(params));
}

}  // namespace pg
