/*
 * Creates the table of the best times per track, sector and driver, and drops it again in down.
 * The key and the foreign keys are part of the create statement, so drivers, tracks and laps have
 * to exist first.
 */
#include "quorvel_db/migration/m20260103_174706_driver_best_table.hpp"

namespace quorvel_db::migration::m20260103_174706_driver_best_table {

using namespace orm::schema;
using orm::SqlType;

std::string_view Migration::name() const { return orm::migration::file_stem(__FILE__); }

boost::asio::awaitable<orm::Result<void>> Migration::up(orm::migration::SchemaManager& manager) const {
  // PostgreSQL names this key driver_best_pkey, which the next migration relies on.
  const CreateTable driver_best{
      .table = "driver_best",
      .if_not_exists = true,
      .columns = {column("track", SqlType::smallint).notnull(), column("sector", SqlType::smallint).notnull(),
                  column("driver", SqlType::smallint).notnull(), column("event", SqlType::bigint).notnull(),
                  column("lap", SqlType::smallint).notnull()},
      .primary_key = PrimaryKey{{}, {"track", "sector", "driver"}},
      .foreign_keys = {foreign_key({"driver"}, "drivers", {"id"}), foreign_key({"track"}, "tracks", {"id"}),
                       foreign_key({"event", "lap", "driver"}, "laps", {"event_id", "lap", "driver_id"})},
  };
  // With if_not_exists, a driver_best table that is already there counts as success and keeps its
  // layout, which is not compared with the one above. Until the next migration adds event to the
  // key, a driver can have one row per track and sector.
  co_return co_await manager.create_table(driver_best);
}

boost::asio::awaitable<orm::Result<void>> Migration::down(orm::migration::SchemaManager& manager) const {
  auto exists = co_await manager.has_table("driver_best");
  // A failed lookup is returned as an error and is not taken for a missing table.
  if (!exists) co_return exists.error();
  // With no table there is nothing to undo, so this is a success.
  if (!*exists) co_return orm::Result<void>{};
  co_return co_await manager.drop_table(DropTable("driver_best"));
}

}  // namespace quorvel_db::migration::m20260103_174706_driver_best_table
