/*
 * Maps the driver_car table, a pure link between cars, drivers and events, to a row type and its
 * entity description; driver_car.cpp supplies the relations and the matching instantiation.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <orm/orm.hpp>

namespace quorvel_db::entity::driver_car {

// The car that a driver drove in an event.
struct Model {
  std::int16_t car{};
  std::int16_t driver{};
  std::int64_t event{};

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, car, driver, event)

BOOST_DEFINE_ENUM_CLASS(Relation, cars, drivers, events)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "driver_car";
  static constexpr std::string_view module_path = "quorvel_db::entity::driver_car";
  // The key spans all three columns, so a driver may have several cars in one event, and only an
  // exact repeat of a row has the same key.
  static constexpr std::array primary_key{Column::car, Column::driver, Column::event};
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::driver_car

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::driver_car::Entity)
