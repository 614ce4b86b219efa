// The per-connection cache of prepared statements: each distinct SQL text is prepared once
// under a name of its own and then reused, up to max_prepared_statements; a statement whose
// plan a schema change made stale is forgotten, so that its next use prepares it again. One
// of the connection wrapper's files, the only ones that call libpq.
#include "connection_impl.hpp"

#include <libpq-fe.h>

#include <utility>

namespace pg {

asio::awaitable<Result> Connection::Impl::run_prepared(std::string_view sql, const std::vector<const char*>& values,
                                                       const RowSink* rows) {
  const int n = static_cast<int>(values.size());
  auto it = statements.find(sql);
  if (it == statements.end() && prepared_names < max_prepared_statements) {
    std::string name = "q";
    name += std::to_string(++statement_counter);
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
  if (rows && !PQsetSingleRowMode(c())) throw connection_error();
  co_await flush(deadline);
  co_return co_await collect(deadline, false, rows);
}

// The server refuses a cached statement's plan because a schema change altered its
// result columns: the statement must be prepared again.
bool Connection::Impl::plan_changed(const Error& e, std::string_view sql) const {
  return e.kind() == Error::Kind::query && e.sqlstate() == sqlstate_cached_plan_changed && statements.contains(sql);
}

// Forgets a prepared statement whose plan the server refuses to reuse.
asio::awaitable<void> Connection::Impl::forget_statement(std::string_view sql) {
  auto it = statements.find(sql);
  if (it == statements.end()) co_return;
  std::string name = std::move(it->second);
  statements.erase(it);
  if (PQtransactionStatus(c()) == PQTRANS_IDLE) {
    co_await simple(("DEALLOCATE " + name).c_str(), deadline);
    --prepared_names;
  }
}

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

}  // namespace pg
