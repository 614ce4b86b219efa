/*
 * Maps the laps table to a row type and describes it for the ORM; a driver's laps and the best
 * times that point at a lap are reached through its relations.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <orm/orm.hpp>

namespace quorvel_db::entity::laps {

// One lap of one driver in one event.
struct Model {
  std::int64_t event_id{};
  std::int16_t lap{};
  std::int16_t driver_id{};
  // All sector times of a lap share one array column, so a time is found by its position and not
  // by a key.
  std::vector<std::int32_t> sector_times;
  std::int32_t total_time{};

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, event_id, lap, driver_id, sector_times, total_time)

BOOST_DEFINE_ENUM_CLASS(Relation, driver_best, drivers)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "laps";
  static constexpr std::string_view module_path = "quorvel_db::entity::laps";
  // The composite foreign keys of driver_best and event_best point at these three columns, so a
  // change to this key has to be made there too.
  static constexpr std::array primary_key{Column::event_id, Column::lap, Column::driver_id};
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::laps

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::laps::Entity)
