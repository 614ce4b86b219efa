/*
 * Adds a time column to the three tables of best times and drops it again in down; both directions
 * walk the same list and stop at the first failure.
 */
#include "quorvel_db/migration/m20260120_215100_bests_time_column.hpp"

namespace quorvel_db::migration::m20260120_215100_bests_time_column {

using namespace orm::schema;
using orm::SqlType;

namespace {
// All three tables have to exist when the migration runs, since neither direction checks for them.
constexpr const char* tables[] = {"driver_best", "track_best", "event_best"};
}

std::string_view Migration::name() const { return orm::migration::file_stem(__FILE__); }

// Rows present at that moment get time 0; a table that has the column already keeps it.
boost::asio::awaitable<orm::Result<void>> Migration::up(orm::migration::SchemaManager& manager) const {
  for (const char* table : tables) {
    // PostgreSQL refuses a new NOT NULL column without a default on a table that has rows, so the
    // default is needed.
    auto alter = alter_table(table).add_column(column("time", SqlType::integer).notnull().default_value("0"), true);
    if (auto r = co_await manager.alter_table(alter); !r) co_return r;
  }
  co_return orm::Result<void>{};
}

boost::asio::awaitable<orm::Result<void>> Migration::down(orm::migration::SchemaManager& manager) const {
  for (const char* table : tables) {
    // Dropping the column discards the stored times, so a later up starts again from 0.
    if (auto r = co_await manager.alter_table(alter_table(table).drop_column("time")); !r) co_return r;
  }
  co_return orm::Result<void>{};
}

}  // namespace quorvel_db::migration::m20260120_215100_bests_time_column
