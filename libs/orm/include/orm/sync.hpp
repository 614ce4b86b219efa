#pragma once
// Schema synchronisation: brings the tables of the registry entries that a module-path
// prefix selects into the database's current schema.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <pg/pg.hpp>

#include "orm/error.hpp"
#include "orm/registry.hpp"

namespace orm {

// Reads the connection's current schema and the tables (with their columns) that exist in
// it, then, for the selected entries, creates the tables that are missing (a referenced
// table before the tables that refer to it) and adds the columns that a table lacks, in one
// transaction. A prefix that selects nothing changes nothing, but the reads still run and
// their failure is the result.
boost::asio::awaitable<Result<void>> sync_schema(const pg::Pool& pool, const Registry& registry,
                                                 std::string_view prefix);

// The same for the entities registered while the program loaded.
inline boost::asio::awaitable<Result<void>> sync_schema(const pg::Pool& pool, std::string_view prefix) {
  return sync_schema(pool, Registry::global(), prefix);
}

}  // namespace orm
