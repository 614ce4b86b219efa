/*
 * Creates the cars table and driver_car, which links a car, a driver and an event, and removes
 * both again on the way down. Each step is awaited and its result checked, so a failed first
 * statement is returned before the second is sent. The drivers and events tables must already
 * exist, because driver_car has foreign keys to them.
 */
#include "quorvel_db/migration/m20260201_185614_car_data.hpp"

namespace quorvel_db::migration::m20260201_185614_car_data {

using namespace orm::schema;
using orm::SqlType;

// The name comes from this source file's own name, so renaming the file renames the migration.
std::string_view Migration::name() const { return orm::migration::file_stem(__FILE__); }

boost::asio::awaitable<orm::Result<void>> Migration::up(orm::migration::SchemaManager& manager) const {
  const CreateTable cars{
      .table = "cars",
      .if_not_exists = true,
      .columns = {column("id", SqlType::smallint).notnull().key(), column("name", SqlType::text).notnull(),
                  column("brand", SqlType::text), column("scale", SqlType::smallint).notnull(),
                  column("image", SqlType::text), column("brand_logo", SqlType::text)},
      .primary_key = {},
      .foreign_keys = {},
  };
  // "event" starts as smallint; the next migration widens it to the bigint of events.id.
  const CreateTable driver_car{
      .table = "driver_car",
      .if_not_exists = true,
      .columns = {column("car", SqlType::smallint).notnull(), column("driver", SqlType::smallint).notnull(),
                  column("event", SqlType::smallint).notnull()},
      .primary_key = PrimaryKey{{}, {"car", "driver", "event"}},
      .foreign_keys = {foreign_key({"driver"}, "drivers", {"id"}), foreign_key({"car"}, "cars", {"id"}),
                       foreign_key({"event"}, "events", {"id"})},
  };
  // cars has to exist before driver_car can declare its foreign key to cars.id.
  if (auto r = co_await manager.create_table(cars); !r) co_return r;
  co_return co_await manager.create_table(driver_car);
}

// driver_car refers to cars, so it goes first.
boost::asio::awaitable<orm::Result<void>> Migration::down(orm::migration::SchemaManager& manager) const {
  if (auto r = co_await manager.drop_table(DropTable("driver_car")); !r) co_return r;
  co_return co_await manager.drop_table(DropTable("cars"));
}

}  // namespace quorvel_db::migration::m20260201_185614_car_data
