#pragma once

#include <orm/orm.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api::events {

namespace detail {
// INSERT INTO <table> (<every column>) VALUES (...) ON CONFLICT DO NOTHING RETURNING <every
// column>, values bound as parameters.
orm::Statement insert_or_ignore_statement(const orm::EntityDef& def, std::vector<orm::Slot> slots);
}  // namespace detail

// Inserts a new row with every column, unless a row with the same key (or another unique
// value) is stored already. Returns the stored row, or nullopt when nothing was inserted.
template <class E>
boost::asio::awaitable<orm::Result<std::optional<typename E::Model>>> insert_or_ignore(orm::Db db,
                                                                                    typename E::Model row) {
  orm::ActiveModel<typename E::Model> am(std::move(row));
  auto res = co_await orm::detail::run(std::move(db),
                                       detail::insert_or_ignore_statement(orm::entity_def<E>(), orm::detail::take_all(am)));
  if (!res) co_return res.error();
  if (res->rows() == 0) co_return std::optional<typename E::Model>{};
  auto stored = orm::from_query_result<typename E::Model>(*res, 0);
  if (!stored) co_return stored.error();
  co_return std::optional<typename E::Model>(std::move(*stored));
}

// "<what>: <error>", the form in which a failed operation is reported on standard error.
std::string failure(std::string_view what, const orm::Error& error);

// A connection of the pool for all statements of one road (borrowing costs a round trip).
boost::asio::awaitable<orm::Result<pg::PooledConnection>> borrow(pg::Pool pool);

}  // namespace api::events
