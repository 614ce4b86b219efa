/*
 * Maps the track_best table, which names for each sector of a track the lap that holds the best
 * time, and describes its key and relations for the ORM.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <orm/orm.hpp>

namespace quorvel_db::entity::track_best {

// The best time on a track for one sector (0 is the whole lap).
struct Model {
  std::int16_t track{};
  std::int16_t sector{};
  // Event, lap and driver together match the key of laps, so the three have to be changed together
  // when a new lap takes the record.
  std::int64_t event{};
  std::int16_t lap{};
  std::int16_t driver{};
  std::int32_t time{};

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, track, sector, event, lap, driver, time)

BOOST_DEFINE_ENUM_CLASS(Relation, laps, tracks)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "track_best";
  static constexpr std::string_view module_path = "quorvel_db::entity::track_best";
  // The event is not part of the key, so one row per track and sector stands across all events.
  static constexpr std::array primary_key{Column::track, Column::sector};
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::track_best

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::track_best::Entity)
