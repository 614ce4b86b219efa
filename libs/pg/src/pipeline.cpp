// Pipelines (libpq's pipeline mode): statements sent at once, each in a sync segment of its
// own, and their results read in order. One of the connection wrapper's files, the only ones
// that call libpq.
#include "connection_impl.hpp"

#include <libpq-fe.h>

#include <unordered_map>
#include <utility>

namespace pg {

// A statement that opened a transaction block (by its command tag): the statements sent after
// it run inside that block.
bool opens_block(const Result& r) {
  const std::string_view tag = r.command_tag();
  return tag == "BEGIN" || tag == "START TRANSACTION";
}

// The next result of a pipeline, waiting for it; the end marker that follows each
// statement's result is skipped. Only the first result follows the send closely.
asio::awaitable<PGresult*> Connection::Impl::next_pipeline_result(bool first) {
  for (int ends = 0;;) {
    co_await until_result(deadline, !first || ends > 0);
    if (PGresult* res = PQgetResult(c())) co_return res;
    // One end marker between two results; more means the results ran out.
    if (++ends > 1) throw connection_error("pipeline out of step: ");
  }
}

// Sends a pipeline without waiting: what the socket does not take is left for flush().
// With `check`, that statement goes first, before the first statement's sync: libpq
// sends at every sync and the server answers at every sync, so a check with a sync of
// its own would cost a write and a wake-up on each side. Should the check fail, the rest
// of that segment is aborted, which does not matter: its results are then not read.
Connection::Impl::SentPipeline Connection::Impl::send_pipeline(const std::vector<Query>& queries, const char* check) {
  if (!PQenterPipelineMode(c())) throw connection_error();
  busy = true;
  SentPipeline sent{std::vector<std::string>(queries.size()), std::vector<std::size_t>(queries.size(), none),
                    check != nullptr, std::vector<bool>(queries.size(), false)};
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
    const std::string* known = names.prepared(sql);
    auto earlier = new_here.find(sql);
    const char* name = nullptr;
    if (known) {
      name = known->c_str();
    } else if (earlier != new_here.end()) {
      prepared_by[i] = earlier->second;
      name = preparing[earlier->second].c_str();
    } else if (std::optional<std::string> claimed = names.claim(sql)) {
      preparing[i] = std::move(*claimed);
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
asio::awaitable<void> Connection::Impl::pipeline_sync() {
  PGresult* sync = co_await next_pipeline_result(false);
  const ExecStatusType sync_status = PQresultStatus(sync);
  PQclear(sync);
  if (sync_status != PGRES_PIPELINE_SYNC) throw connection_error("pipeline out of step: ");
}

// Reads the answer to the statement sent ahead of a pipeline's first (send_pipeline's
// `check`): its failure, if it failed. With no statements after it, its sync as well. With
// `opened`, whether it opened a transaction block.
asio::awaitable<std::optional<Error>> Connection::Impl::lead_result(bool sent_just_now, bool alone, bool* opened) {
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
asio::awaitable<std::vector<std::variant<Result, Error>>> Connection::Impl::receive_pipeline(
    const std::vector<Query>& queries, SentPipeline& sent) {
  auto out = co_await receive_results(queries, sent);
  leave_pipeline();
  co_return out;
}

void Connection::Impl::leave_pipeline() {
  if (!PQexitPipelineMode(c())) throw connection_error();
  busy = false;
  if (PQstatus(c()) != CONNECTION_OK) throw connection_error();
}

// The results of one sent pipeline's statements, read in order. A statement whose prepare
// failed because the server session holds its name already counts as prepared, and is marked
// in `sent.found`: the failure aborted it, so its slot holds that failure, and it is to be run
// again.
asio::awaitable<std::vector<std::variant<Result, Error>>> Connection::Impl::receive_results(
    const std::vector<Query>& queries, SentPipeline& sent) {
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
        names.confirm(queries[i].sql, preparing[i]);
      } else {
        failure.emplace(query_error(prepared));
        if (failure->sqlstate() == sqlstate_duplicate_prepared_statement) {
          names.confirm(queries[i].sql, preparing[i]);
          sent.found[i] = true;
        } else {
          names.release(preparing[i]);
          prepare_failed[i] = failure;
        }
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
      default:
        if (!failure) {
          failure.emplace(query_error(raw));
          check_lost(*failure, queries[i].sql);
        }
        out.emplace_back(std::move(*failure));
        break;
    }
    co_await pipeline_sync();
  }
  co_return out;
}

asio::awaitable<std::vector<std::variant<Result, Error>>> Connection::pipeline(std::vector<Query> queries) {
  Impl& m = *impl_;
  m.start_operation();
  co_await m.before_statement();
  const bool in_block = PQtransactionStatus(m.c()) != PQTRANS_IDLE;
  Impl::SentPipeline sent = m.send_pipeline(queries, nullptr);
  co_await m.flush(m.deadline);
  auto out = co_await m.receive_pipeline(queries, sent);
  co_await run_again(m, queries, out, sent.found, in_block);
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
  auto out = co_await m.receive_pipeline(queries, sent);
  if (failed) throw std::move(*failed);
  co_await run_again(m, queries, out, sent.found, in_block || opened);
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
}  // namespace pg
