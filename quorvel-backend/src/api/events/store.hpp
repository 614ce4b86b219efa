#pragma once

#include <orm/orm.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api::events {

// Inserts a new row with every column, unless a row with the same key (or another unique
// value) is stored already. Returns the stored row, or nullopt when nothing was inserted.
template <class E>
boost::asio::awaitable<orm::Result<std::optional<typename E::Model>>> insert_or_ignore(orm::Db db,
                                                                                    typename E::Model row) {
  return orm::insert_or_ignore<E>(std::move(db), orm::ActiveModel<typename E::Model>(std::move(row)));
}

// "<what>: <error>", the form in which a failed operation is reported on standard error.
std::string failure(std::string_view what, const orm::Error& error);

}  // namespace api::events
