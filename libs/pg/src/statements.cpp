// The per-connection cache of prepared statements: each distinct SQL text is prepared once
// under the name its text gives it (see statement_names.hpp) and then reused; a name the
// server session holds already counts as prepared, since it holds the same text. A statement
// whose plan a schema change made stale is forgotten, so that its next use prepares it again;
// one the server session no longer holds (behind a pooler: a session other than the one it
// was prepared on) is forgotten too. One of the connection wrapper's files, the only ones that
// call libpq.
#include "connection_impl.hpp"

#include <libpq-fe.h>

#include <utility>

namespace pg {

asio::awaitable<Result> Connection::Impl::run_prepared(std::string_view sql, const std::vector<const char*>& values,
                                                       const RowSink* rows) {
  const int n = static_cast<int>(values.size());
  const std::string* name = names.prepared(sql);
  if (std::optional<std::string> claimed; !name && (claimed = names.claim(sql))) {
    std::string text(sql);
    if (!PQsendPrepare(c(), claimed->c_str(), text.c_str(), n, nullptr)) throw connection_error();
    busy = true;
    co_await flush(deadline);
    std::optional<Error> failed;
    try {
      co_await collect(deadline);
    } catch (const Error& e) {
      failed = e;
    }
    if (failed &&
        (failed->kind() != Error::Kind::query || failed->sqlstate() != sqlstate_duplicate_prepared_statement)) {
      names.release(*claimed);
      throw std::move(*failed);
    }
    // Prepared, or held by the session already: the name is the text's. A failed prepare
    // has aborted an open transaction, though, and the statement cannot run in it.
    names.confirm(text, *claimed);
    if (failed && PQtransactionStatus(c()) == PQTRANS_INERROR) throw std::move(*failed);
    name = names.prepared(sql);
  }
  int sent = name ? PQsendQueryPrepared(c(), name->c_str(), n, values.data(), nullptr, nullptr, 0)
                  : PQsendQueryParams(c(), std::string(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
  if (!sent) throw connection_error();
  busy = true;
  if (rows && !PQsetSingleRowMode(c())) throw connection_error();
  co_await flush(deadline);
  try {
    co_return co_await collect(deadline, false, rows);
  } catch (const Error& e) {
    check_lost(e, sql);
    throw;
  }
}

// The server refuses a cached statement's plan because a schema change altered its
// result columns: the statement must be prepared again.
bool Connection::Impl::plan_changed(const Error& e, std::string_view sql) const {
  return e.kind() == Error::Kind::query && e.sqlstate() == sqlstate_cached_plan_changed && names.prepared(sql);
}

// Forgets a prepared statement whose plan the server refuses to reuse. Its name is
// deallocated when no transaction is open; otherwise it stays on the server, unused, and the
// text's next prepare takes another name.
asio::awaitable<void> Connection::Impl::forget_statement(std::string_view sql) {
  const std::optional<std::string> name = names.forget(sql);
  if (!name) co_return;
  if (PQtransactionStatus(c()) == PQTRANS_IDLE) {
    co_await simple(("DEALLOCATE " + *name).c_str(), deadline);
    names.release(*name);
  }
}

// A statement run under its name failed because the server session does not hold that name
// (behind a pooler: the session is not the one it was prepared on): the name is forgotten,
// so that the text's next use prepares it again, or finds it held there.
void Connection::Impl::check_lost(const Error& e, std::string_view sql) {
  const std::string* name = names.prepared(sql);
  if (name && e.sqlstate() == sqlstate_undefined_prepared_statement &&
      std::string_view(e.what()).find(*name) != std::string_view::npos)
    names.release(*name);
}

// Statements of a pipeline that ran into a prepared statement of the server's: those prepared
// before a schema change that altered their result columns, each forgotten so that its next
// use prepares it again, and those whose name the server session held already (`found`),
// which counts as prepared but did not run, the failed prepare having aborted them. One that
// ran as its own implicit transaction is then run alone, as query_params does (prepared
// again, when its plan was stale). One that ran inside a transaction block (open when the
// pipeline began, or opened by a statement before it) keeps its failure: the block is
// aborted, and a run of its own would commit the statement without the rest of the block.
asio::awaitable<void> run_again(Connection::Impl& m, const std::vector<Query>& queries,
                                std::vector<std::variant<Result, Error>>& out, const std::vector<bool>& found,
                                bool in_block) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* e = std::get_if<Error>(&out[i]);
    if (!e || !(found[i] || m.plan_changed(*e, queries[i].sql))) {
      const auto* r = std::get_if<Result>(&out[i]);
      in_block = in_block || (r && opens_block(*r));
      continue;
    }
    if (!found[i]) co_await m.forget_statement(queries[i].sql);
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
