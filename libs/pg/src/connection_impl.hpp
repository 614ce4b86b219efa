#pragma once
// The state of one connection (Connection::Impl) and the helpers that more than one file of
// the connection wrapper needs: connection.cpp, statements.cpp, pipeline.cpp and
// shared_pipeline.cpp. Private to libs/pg/src; these files and result.cpp, which include
// libpq-fe.h, are the only ones that call PQ* functions.
#include "pg/pg.hpp"

#include "statement_names.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <libpq-fe.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pg {

using Descriptor = asio::posix::stream_descriptor;
using WaitType = asio::posix::descriptor_base::wait_type;

inline constexpr const char* sqlstate_cached_plan_changed = "0A000";
inline constexpr const char* sqlstate_duplicate_prepared_statement = "42P05";
inline constexpr const char* sqlstate_undefined_prepared_statement = "26000";

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

struct Connection::Impl {
  ConnPtr conn;
  asio::any_io_executor executor;
  std::unique_ptr<Descriptor> socket;  // a dup of libpq's socket, owned by us
  detail::StatementNames names;        // the prepared statements (see statement_names.hpp)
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

  // What a sent pipeline needs to read its results: the statements prepared on the way
  // (their names, to cache once the server agrees; a text that comes again in the same
  // pipeline uses the name prepared for its first use), and whether a check leads it. Once
  // read: the statements whose name the server held already (see receive_results).
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  struct SentPipeline {
    std::vector<std::string> preparing;
    std::vector<std::size_t> prepared_by;
    bool checked = false;
    std::vector<bool> found;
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

  // connection.cpp: the operation's clock, the connection's errors, waiting on the socket,
  // flushing, and the simple-query protocol.
  void start_operation();
  const char* check_sql() const;
  Error connection_error(std::string prefix = {});
  void ensure_open();
  asio::awaitable<void> wait(WaitType type, Clock::time_point deadline);
  asio::awaitable<void> flush(Clock::time_point deadline);
  Error query_error(PGresult* res);
  asio::awaitable<void> until_result(Clock::time_point deadline, bool look_first);
  using RowSink = std::function<void(const Result&)>;
  asio::awaitable<Result> collect(Clock::time_point deadline, bool sent_earlier = false, const RowSink* rows = nullptr);
  asio::awaitable<Result> simple(const char* sql, Clock::time_point deadline);
  asio::awaitable<void> before_statement();

  // statements.cpp: the prepared-statement cache.
  asio::awaitable<Result> run_prepared(std::string_view sql, const std::vector<const char*>& values,
                                       const RowSink* rows = nullptr);
  asio::awaitable<Result> query_prepared(std::string_view sql, const Params& params, const RowSink* rows);
  bool plan_changed(const Error& e, std::string_view sql) const;
  asio::awaitable<void> forget_statement(std::string_view sql);
  void check_lost(const Error& e, std::string_view sql);

  // pipeline.cpp: sending a pipeline and reading its results.
  asio::awaitable<PGresult*> next_pipeline_result(bool first);
  SentPipeline send_pipeline(const std::vector<Query>& queries, const char* check);
  asio::awaitable<void> pipeline_sync();
  asio::awaitable<std::optional<Error>> lead_result(bool sent_just_now, bool alone, bool* opened = nullptr);
  asio::awaitable<std::vector<std::variant<Result, Error>>> receive_pipeline(const std::vector<Query>& queries,
                                                                             SentPipeline& sent);
  void leave_pipeline();
  asio::awaitable<std::vector<std::variant<Result, Error>>> receive_results(const std::vector<Query>& queries,
                                                                            SentPipeline& sent);

  // shared_pipeline.cpp: the turns of a shared pipeline's readers.
  static void wake(Turn& t, bool failed);
  void pass_turn();
  void fail_turns();
  bool shareable() const;
  void fail_first_turn();
};

// Defined in pipeline.cpp.
bool opens_block(const Result& r);

// Defined in statements.cpp.
asio::awaitable<void> run_again(Connection::Impl& m, const std::vector<Query>& queries,
                                std::vector<std::variant<Result, Error>>& out, const std::vector<bool>& found,
                                bool in_block);

}  // namespace pg
