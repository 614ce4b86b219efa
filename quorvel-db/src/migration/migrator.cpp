#include "quorvel_db/migration/migrator.hpp"

#include <algorithm>

#include <orm/entity.hpp>

#include "quorvel_db/entity/drivers.hpp"
#include "quorvel_db/entity/event_state_history.hpp"
#include "quorvel_db/entity/events.hpp"
#include "quorvel_db/entity/laps.hpp"
#include "quorvel_db/entity/tracks.hpp"
#include "quorvel_db/migration/m20260103_145822_track_best_table.hpp"
#include "quorvel_db/migration/m20260103_171318_event_best_table.hpp"
#include "quorvel_db/migration/m20260103_174706_driver_best_table.hpp"
#include "quorvel_db/migration/m20260105_223141_driver_best_with_event.hpp"
#include "quorvel_db/migration/m20260110_230420_seasons.hpp"
#include "quorvel_db/migration/m20260120_215100_bests_time_column.hpp"
#include "quorvel_db/migration/m20260201_185614_car_data.hpp"
#include "quorvel_db/migration/m20260201_193059_driver_car_event_big_int.hpp"

namespace quorvel_db::migration {

using orm::SqlType;
using orm::schema::column;

orm::migration::MigrationList Migrator::migrations() {
  return {
      std::make_shared<m20260103_145822_track_best_table::Migration>(),
      std::make_shared<m20260103_171318_event_best_table::Migration>(),
      std::make_shared<m20260103_174706_driver_best_table::Migration>(),
      std::make_shared<m20260105_223141_driver_best_with_event::Migration>(),
      std::make_shared<m20260110_230420_seasons::Migration>(),
      std::make_shared<m20260120_215100_bests_time_column::Migration>(),
      std::make_shared<m20260201_185614_car_data::Migration>(),
      std::make_shared<m20260201_193059_driver_car_event_big_int::Migration>(),
  };
}

// The current entity layouts, plus the best-time columns that the first two migrations
// move out of tracks and events, and events without season_id, which the fifth adds.
std::vector<orm::schema::CreateTable> Migrator::base_tables() {
  auto tracks = orm::create_table_statement<entity::tracks::Entity>();
  for (auto c :
       {column("best_time_event_id", SqlType::bigint), column("best_time_lap", SqlType::smallint),
        column("best_time_driver_id", SqlType::smallint), column("best_sector_event_ids", SqlType::bigint_array),
        column("best_sector_laps", SqlType::smallint_array), column("best_sector_driver_ids", SqlType::smallint_array)})
    tracks.columns.push_back(c);

  auto events = orm::create_table_statement<entity::events::Entity>();
  std::erase_if(events.columns, [](const auto& c) { return c.name == "season_id"; });
  std::erase_if(events.foreign_keys, [](const auto& k) {
    return std::find(k.from_columns.begin(), k.from_columns.end(), "season_id") != k.from_columns.end();
  });
  for (auto c :
       {column("best_time_lap", SqlType::smallint), column("best_time_driver_id", SqlType::smallint),
        column("best_sector_laps", SqlType::smallint_array), column("best_sector_driver_ids", SqlType::smallint_array)})
    events.columns.push_back(c);

  return {orm::create_table_statement<entity::drivers::Entity>(), std::move(tracks), std::move(events),
          orm::create_table_statement<entity::laps::Entity>(),
          orm::create_table_statement<entity::event_state_history::Entity>()};
}

namespace {

// Only a database that has neither a recorded migration nor any base table gets them; a
// partial set is left for the migrations to report.
boost::asio::awaitable<orm::Result<void>> create_base_tables(orm::migration::SchemaManager& manager,
                                                             const std::vector<std::string>& recorded) {
  if (!recorded.empty()) co_return orm::Result<void>{};
  const auto tables = Migrator::base_tables();
  for (const auto& t : tables) {
    auto exists = co_await manager.has_table(t.table);
    if (!exists) co_return exists.error();
    if (*exists) co_return orm::Result<void>{};
  }
  for (const auto& t : tables) {
    if (auto r = co_await manager.create_table(t); !r) co_return r;
  }
  co_return orm::Result<void>{};
}

}  // namespace

orm::migration::RunOptions Migrator::run_options() {
  orm::migration::RunOptions options;
  options.prepare = &create_base_tables;
  return options;
}

boost::asio::awaitable<orm::Result<void>> Migrator::up(const pg::Pool& pool) {
  co_return co_await orm::migration::up(pool, migrations(), run_options());
}

}  // namespace quorvel_db::migration
