#include "pg/pg.hpp"

namespace pg {

asio::awaitable<Transaction> Transaction::begin(Connection& conn) {
  if (conn.in_transaction()) throw Error(Error::Kind::usage, "a transaction is already open on this connection");
  co_await conn.execute("BEGIN");
  co_return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), finished_(std::exchange(other.finished_, true)) {}

Transaction::~Transaction() {
  if (conn_ && !finished_) conn_->request_rollback();
}

asio::awaitable<void> Transaction::commit() {
  if (finished_) throw Error(Error::Kind::usage, "the transaction is already finished");
  finished_ = true;
  Result r = co_await conn_->execute("COMMIT");
  // COMMIT of a transaction in which a statement failed answers "ROLLBACK", not an error.
  if (r.command_tag() != "COMMIT")
    throw Error(Error::Kind::query, "the transaction was rolled back because a statement in it failed", "25P02");
}

asio::awaitable<void> Transaction::rollback() {
  if (finished_) throw Error(Error::Kind::usage, "the transaction is already finished");
  finished_ = true;
  co_await conn_->execute("ROLLBACK");
}

}  // namespace pg
