/*
 * Maps the event_best table, which names for each sector of an event the lap that holds the best
 * time, and describes its key and relations for the ORM.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <orm/orm.hpp>

namespace quorvel_db::entity::event_best {

// The best time of an event for one sector (0 is the whole lap).
struct Model {
  std::int64_t event{};
  std::int16_t sector{};
  std::int16_t lap{};
  std::int16_t driver{};
  // Rows older than this column got 0 from the migration that added it, so 0 need not be a
  // measured time.
  std::int32_t time{};

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, event, sector, lap, driver, time)

BOOST_DEFINE_ENUM_CLASS(Relation, events, laps)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "event_best";
  static constexpr std::string_view module_path = "quorvel_db::entity::event_best";
  // Event and sector alone form the key, so a better time has to replace the row and cannot be
  // stored beside it.
  static constexpr std::array primary_key{Column::event, Column::sector};
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::event_best

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::event_best::Entity)
