/*
 * Changes the type of driver_car.event: up widens it from smallint to bigint, and down narrows it
 * back, stating NOT NULL again each time.
 */
#include "quorvel_db/migration/m20260201_193059_driver_car_event_big_int.hpp"

namespace quorvel_db::migration::m20260201_193059_driver_car_event_big_int {

using namespace orm::schema;
using orm::SqlType;

std::string_view Migration::name() const { return orm::migration::file_stem(__FILE__); }

boost::asio::awaitable<orm::Result<void>> Migration::up(orm::migration::SchemaManager& manager) const {
  co_return co_await manager.alter_table(
      alter_table("driver_car").alter_type("event", SqlType::bigint).set_not_null("event"));
}

boost::asio::awaitable<orm::Result<void>> Migration::down(orm::migration::SchemaManager& manager) const {
  // PostgreSQL refuses the narrowing while a row holds an event above 32767, such as
  // 1700000000123.
  co_return co_await manager.alter_table(
      alter_table("driver_car").alter_type("event", SqlType::smallint).set_not_null("event"));
}

}  // namespace quorvel_db::migration::m20260201_193059_driver_car_event_big_int
