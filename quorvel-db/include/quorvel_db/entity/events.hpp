/*
 * Maps the events table to a row type and describes it for the ORM, with relations to its cars,
 * status changes, season and track.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orm/orm.hpp>

namespace quorvel_db::entity::events {

// An event; its id is an instant in Unix milliseconds, driver_ids in joining order.
struct Model {
  std::int64_t id{};
  std::string alias;
  std::string type;
  std::int16_t track_id{};
  // Null and an empty list are different values here. No relation covers the array's elements, so
  // readers must cope with an id that has no driver, as the TV test does with 99.
  std::optional<std::vector<std::int16_t>> driver_ids;
  // Has to stay nullable, because the relation to seasons uses the set_null action.
  std::optional<std::int16_t> season_id;

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, id, alias, type, track_id, driver_ids, season_id)

BOOST_DEFINE_ENUM_CLASS(Relation, driver_car, event_state_history, seasons, tracks)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "events";
  static constexpr std::string_view module_path = "quorvel_db::entity::events";
  static constexpr std::array primary_key{Column::id};
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::events

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::events::Entity)
