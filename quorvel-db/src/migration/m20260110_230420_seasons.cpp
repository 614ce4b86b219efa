/*
 * Adds seasons and lets an event belong to one. up creates the seasons table and then gives events
 * a season_id with a foreign key to it; down undoes the two in reverse order.
 */
#include "quorvel_db/migration/m20260110_230420_seasons.hpp"

namespace quorvel_db::migration::m20260110_230420_seasons {

using namespace orm::schema;
using orm::ForeignKeyAction;
using orm::SqlType;

std::string_view Migration::name() const { return orm::migration::file_stem(__FILE__); }

boost::asio::awaitable<orm::Result<void>> Migration::up(orm::migration::SchemaManager& manager) const {
  // Without if_not_exists, a seasons table that is already there makes the migration fail. The
  // identity on id is what the entity's auto_increment relies on, and end_date alone may be null.
  const CreateTable seasons{
      .table = "seasons",
      .columns = {column("id", SqlType::smallint).identity().notnull(), column("title", SqlType::text).notnull(),
                  column("start_date", SqlType::bigint).notnull(), column("end_date", SqlType::bigint)},
      .primary_key = PrimaryKey{{}, {"id"}},
      .foreign_keys = {},
  };
  // season_id is nullable, so existing events get null and satisfy the new key at once.
  const auto events = alter_table("events")
                          .add_column(column("season_id", SqlType::smallint))
                          .add_foreign_key(foreign_key({"season_id"}, "seasons", {"id"}, ForeignKeyAction::set_null,
                                                       ForeignKeyAction::cascade));
  // The table has to exist before the foreign key in events can point at it.
  if (auto r = co_await manager.create_table(seasons); !r) co_return r;
  co_return co_await manager.alter_table(events);
}

// The key goes before its column (dropping the column would take the key with it), and the
// events' link before the table it points to.
boost::asio::awaitable<orm::Result<void>> Migration::down(orm::migration::SchemaManager& manager) const {
  // up gives the key no name, so this relies on PostgreSQL's default, built from table, column and
  // fkey. Renaming the table or column in up means changing it here.
  if (auto r = co_await manager.alter_table(
          alter_table("events").drop_constraint("events_season_id_fkey").drop_column("season_id"));
      !r)
    co_return r;
  co_return co_await manager.drop_table(DropTable("seasons"));
}

}  // namespace quorvel_db::migration::m20260110_230420_seasons
