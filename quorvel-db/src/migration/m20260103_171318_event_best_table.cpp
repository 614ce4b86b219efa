/*
 * Moves the best times of an event out of columns of events into a table of their own. up creates
 * event_best and then drops the four old columns; down removes the table and adds the columns
 * again. Neither direction copies values, so only the layout is carried over.
 */
#include "quorvel_db/migration/m20260103_171318_event_best_table.hpp"

namespace quorvel_db::migration::m20260103_171318_event_best_table {

using namespace orm::schema;
using orm::SqlType;

// The name is taken from the file name, so renaming the file renames the migration.
std::string_view Migration::name() const { return orm::migration::file_stem(__FILE__); }

boost::asio::awaitable<orm::Result<void>> Migration::up(orm::migration::SchemaManager& manager) const {
  // events and laps must exist already, and PostgreSQL accepts the second foreign key only if the
  // three laps columns are unique together. The time column is absent here because a later
  // migration adds it.
  const CreateTable event_best{
      .table = "event_best",
      .if_not_exists = true,
      .columns = {column("event", SqlType::bigint).notnull(), column("sector", SqlType::smallint).notnull(),
                  column("lap", SqlType::smallint).notnull(), column("driver", SqlType::smallint).notnull()},
      .primary_key = PrimaryKey{{}, {"event", "sector"}},
      .foreign_keys = {foreign_key({"event"}, "events", {"id"}),
                       foreign_key({"event", "lap", "driver"}, "laps", {"event_id", "lap", "driver_id"})},
  };
  // The old columns are dropped only once the new table is in place; a failure here returns before
  // events is touched.
  if (auto r = co_await manager.create_table(event_best); !r) co_return r;
  co_return co_await manager.alter_table(alter_table("events")
                                             .drop_column("best_time_lap")
                                             .drop_column("best_time_driver_id")
                                             .drop_column("best_sector_laps")
                                             .drop_column("best_sector_driver_ids"));
}

boost::asio::awaitable<orm::Result<void>> Migration::down(orm::migration::SchemaManager& manager) const {
  auto exists = co_await manager.has_table("event_best");
  // Two different negatives: an empty exists means the query failed, while a false *exists means
  // that there is no table and the drop is skipped.
  if (!exists) co_return exists.error();
  if (*exists) {
    if (auto r = co_await manager.drop_table(DropTable("event_best")); !r) co_return r;
  }
  // The columns come back nullable and without a default, so existing events hold null in them.
  co_return co_await manager.alter_table(alter_table("events")
                                             .add_column(column("best_time_lap", SqlType::smallint))
                                             .add_column(column("best_time_driver_id", SqlType::smallint))
                                             .add_column(column("best_sector_laps", SqlType::smallint_array))
                                             .add_column(column("best_sector_driver_ids", SqlType::smallint_array)));
}

}  // namespace quorvel_db::migration::m20260103_171318_event_best_table
