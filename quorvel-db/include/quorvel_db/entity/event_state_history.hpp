/*
 * Maps the table of event status changes to a row type and describes its key and its link back to
 * events for the ORM.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <orm/orm.hpp>

namespace quorvel_db::entity::event_state_history {

// One status change of an event at an instant in Unix milliseconds.
struct Model {
  std::int64_t event_id{};
  // Present-day Unix milliseconds do not fit in 32 bits, so this has to stay a 64-bit value.
  std::int64_t time{};
  std::optional<std::string> old;
  // The underscore is needed because new is a C++ keyword.
  std::optional<std::string> new_;

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, event_id, time, old, new_)

BOOST_DEFINE_ENUM_CLASS(Relation, events)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "event_state_history";
  static constexpr std::string_view module_path = "quorvel_db::entity::event_state_history";
  // Two changes of one event in the same millisecond would have the same key.
  static constexpr std::array primary_key{Column::event_id, Column::time};
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::event_state_history

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::event_state_history::Entity)
