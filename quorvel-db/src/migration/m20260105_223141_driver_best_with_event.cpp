#include "quorvel_db/migration/m20260105_223141_driver_best_with_event.hpp"

namespace quorvel_db::migration::m20260105_223141_driver_best_with_event {

std::string_view Migration::name() const { return orm::migration::file_stem(__FILE__); }

// Two statements in one unprepared request, so that the key is replaced under its
// default name in one go.
boost::asio::awaitable<orm::Result<void>> Migration::up(orm::migration::SchemaManager& manager) const {
  co_return co_await manager.execute_unprepared(
      "ALTER TABLE driver_best DROP CONSTRAINT driver_best_pkey;"
      "ALTER TABLE driver_best ADD CONSTRAINT driver_best_pkey PRIMARY KEY (track, sector, driver, event);");
}

boost::asio::awaitable<orm::Result<void>> Migration::down(orm::migration::SchemaManager& manager) const {
  co_return co_await manager.execute_unprepared(
      "ALTER TABLE driver_best DROP CONSTRAINT driver_best_pkey;"
      "ALTER TABLE driver_best ADD CONSTRAINT driver_best_pkey PRIMARY KEY (track, sector, driver);");
}

}  // namespace quorvel_db::migration::m20260105_223141_driver_best_with_event
