/*
 * Brackets statements on a connection between BEGIN and COMMIT or ROLLBACK, either one by one or
 * in a pipeline with the caller's own statements. A transaction borrows its connection, which must
 * outlive it while it is unfinished. Ending it by any route sets `finished_`, which refuses a
 * second ending and keeps the destructor from requesting a rollback.
 */
#include "pg/pg.hpp"

namespace pg {

namespace {

void refuse_nested(const Connection& conn) {
  if (conn.in_transaction()) throw Error(Error::Kind::usage, "a transaction is already open on this connection");
}

// COMMIT of a transaction in which a statement failed answers "ROLLBACK", not an error.
void expect_committed(const Result& commit) {
  if (commit.command_tag() != "COMMIT")
    throw Error(Error::Kind::query, "the transaction was rolled back because a statement in it failed", "25P02");
}

}  // namespace

asio::awaitable<Transaction> Transaction::begin(Connection& conn) {
  refuse_nested(conn);
  co_await conn.execute("BEGIN");
  co_return Transaction(conn);
}

// The source is left finished and without a connection, so its destructor does nothing and a later
// commit on it throws before touching the null pointer.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), finished_(std::exchange(other.finished_, true)) {}

Transaction::~Transaction() {
  // A destructor cannot co_await, so the rollback is only requested here.
  if (conn_ && !finished_) conn_->request_rollback();
}

asio::awaitable<void> Transaction::commit() {
  if (finished_) throw Error(Error::Kind::usage, "the transaction is already finished");
  finished_ = true;
  expect_committed(co_await conn_->execute("COMMIT"));
}

asio::awaitable<std::pair<Transaction, std::variant<Result, Error>>> Transaction::begin_with(Connection& conn,
                                                                                             Query first) {
  refuse_nested(conn);
  std::vector<Query> queries;
  queries.push_back(std::move(first));
  auto out = co_await conn.pipeline_after("BEGIN", std::move(queries));
  // Returned even when the first statement failed: the caller must check its outcome.
  co_return std::pair<Transaction, std::variant<Result, Error>>(Transaction(conn), std::move(out[0]));
}

asio::awaitable<std::vector<std::variant<Result, Error>>> Transaction::commit_after(std::vector<Query> queries) {
  if (finished_) throw Error(Error::Kind::usage, "the transaction is already finished");
  finished_ = true;
  queries.push_back({"COMMIT", {}});
  auto out = co_await conn_->pipeline(std::move(queries));
  std::variant<Result, Error> commit = std::move(out.back());
  out.pop_back();
  const bool failed = std::any_of(out.begin(), out.end(), [](const auto& r) { return std::holds_alternative<Error>(r); });
  // With statements 5, 1, 6 where 1 is a duplicate key, the caller gets three outcomes and no
  // throw; COMMIT's own is dropped.
  if (!failed) {
    if (auto* e = std::get_if<Error>(&commit)) throw *e;
    expect_committed(std::get<Result>(commit));
  }
  co_return out;
}

asio::awaitable<void> Transaction::rollback() {
  if (finished_) throw Error(Error::Kind::usage, "the transaction is already finished");
  finished_ = true;
  co_await conn_->execute("ROLLBACK");
}

}  // namespace pg
