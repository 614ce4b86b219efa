/*
 * Holds the ordered list of schema migrations and runs it against a pool. Before the migrations
 * can work on an empty database, five base tables have to be there, so the run options carry a
 * prepare step that creates them when nothing has been recorded and none of them exists. The list
 * and the options are separate functions, which lets a caller run a shortened list with the same
 * base-table step.
 */
#include "quorvel_db/migration/migrator.hpp"

#include "quorvel_db/migration/m20260103_145822_track_best_table.hpp"
#include "quorvel_db/migration/m20260103_171318_event_best_table.hpp"
#include "quorvel_db/migration/m20260103_174706_driver_best_table.hpp"
#include "quorvel_db/migration/m20260105_223141_driver_best_with_event.hpp"
#include "quorvel_db/migration/m20260110_230420_seasons.hpp"
#include "quorvel_db/migration/m20260120_215100_bests_time_column.hpp"
#include "quorvel_db/migration/m20260201_185614_car_data.hpp"
#include "quorvel_db/migration/m20260201_193059_driver_car_event_big_int.hpp"

namespace quorvel_db::migration {

// The order is part of the contract: car_data creates driver_car, which the entry after it alters.
// A shortened run keeps the first n entries, so a new migration belongs at the end. Each call
// builds a new list, and a caller may resize its own copy freely.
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

namespace {

using orm::SqlType;
using namespace orm::schema;

// The five base tables as they stood before the first migration: best times still on tracks
// and events, events without season_id, and no constraint names, so PostgreSQL names the keys
// as it did in the databases of older builds. The migrations alone take them further.
std::vector<CreateTable> base_tables() {
  const CreateTable drivers{
      .table = "drivers",
      .columns = {column("id", SqlType::smallint).notnull().key(), column("name", SqlType::text).notnull(),
                  column("name_short", SqlType::text), column("picture", SqlType::text),
                  column("start_no", SqlType::smallint), column("start_no_color_background", SqlType::text),
                  column("start_no_color_text", SqlType::text), column("start_no_color_border", SqlType::text),
                  column("start_no_text_style", SqlType::text)},
      .primary_key = {},
      .foreign_keys = {},
  };
  // The best_* columns hold event and driver ids without foreign keys. A key to events would also
  // close a circle, since events already refers to tracks, and then neither table could be created
  // first with all its keys.
  const CreateTable tracks{
      .table = "tracks",
      .columns = {column("id", SqlType::smallint).notnull().key(), column("name", SqlType::text).notnull(),
                  column("name_short", SqlType::text), column("length", SqlType::smallint),
                  column("image", SqlType::text), column("track_svg", SqlType::text),
                  column("best_time_event_id", SqlType::bigint), column("best_time_lap", SqlType::smallint),
                  column("best_time_driver_id", SqlType::smallint),
                  column("best_sector_event_ids", SqlType::bigint_array),
                  column("best_sector_laps", SqlType::smallint_array),
                  column("best_sector_driver_ids", SqlType::smallint_array)},
      .primary_key = {},
      .foreign_keys = {},
  };
  // track_id is checked by a foreign key, but driver_ids is an array, whose elements a PostgreSQL
  // foreign key cannot check, so it may name drivers that have no row.
  const CreateTable events{
      .table = "events",
      .columns = {column("id", SqlType::bigint).notnull().key(), column("alias", SqlType::text).notnull(),
                  column("type", SqlType::text).notnull(), column("track_id", SqlType::smallint).notnull(),
                  column("driver_ids", SqlType::smallint_array), column("best_time_lap", SqlType::smallint),
                  column("best_time_driver_id", SqlType::smallint),
                  column("best_sector_laps", SqlType::smallint_array),
                  column("best_sector_driver_ids", SqlType::smallint_array)},
      .primary_key = {},
      .foreign_keys = {foreign_key({"track_id"}, "tracks", {"id"})},
  };
  // The key allows one row per event, lap number and driver. Only driver_id is a foreign key here;
  // event_id may name an event without a row in events.
  const CreateTable laps{
      .table = "laps",
      .columns = {column("event_id", SqlType::bigint).notnull(), column("lap", SqlType::smallint).notnull(),
                  column("driver_id", SqlType::smallint).notnull(),
                  column("sector_times", SqlType::integer_array).notnull(),
                  column("total_time", SqlType::integer).notnull()},
      .primary_key = PrimaryKey{{}, {"event_id", "lap", "driver_id"}},
      .foreign_keys = {foreign_key({"driver_id"}, "drivers", {"id"})},
  };
  // The time is part of the key, so one event cannot have two state changes with the same time
  // value.
  const CreateTable event_state_history{
      .table = "event_state_history",
      .columns = {column("event_id", SqlType::bigint).notnull(), column("time", SqlType::bigint).notnull(),
                  column("old", SqlType::text), column("new", SqlType::text)},
      .primary_key = PrimaryKey{{}, {"event_id", "time"}},
      .foreign_keys = {foreign_key({"event_id"}, "events", {"id"})},
  };
  // Referenced tables first.
  return {drivers, tracks, events, laps, event_state_history};
}

// Only a database that has neither a recorded migration nor any base table gets them; a
// partial set is left for the migrations to report.
boost::asio::awaitable<orm::Result<void>> create_base_tables(orm::migration::SchemaManager& manager,
                                                             const std::vector<std::string>& recorded) {
  // A recorded migration means the database is past this stage, and doing nothing counts as
  // success.
  if (!recorded.empty()) co_return orm::Result<void>{};
  const auto tables = base_tables();
  // All names are checked before anything is created. If only events existed, a single loop that
  // checked and created in turn would add drivers and tracks before noticing it.
  for (const auto& t : tables) {
    auto exists = co_await manager.has_table(t.table);
    if (!exists) co_return exists.error();
    // One table found is enough to leave the database as it is, still reported as success.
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
  // The runner gets a pointer to the coroutine and supplies the schema manager and the recorded
  // names itself.
  options.prepare = &create_base_tables;
  return options;
}

boost::asio::awaitable<orm::Result<void>> Migrator::up(const pg::Pool& pool) {
  co_return co_await orm::migration::up(pool, migrations(), run_options());
}

}  // namespace quorvel_db::migration
