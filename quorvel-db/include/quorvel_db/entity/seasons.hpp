/*
 * Maps the seasons table to a row type and describes it for the ORM; its one relation leads to the
 * events that carry the season's id.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <orm/orm.hpp>

namespace quorvel_db::entity::seasons {

// A season; its bounds are Unix milliseconds compared with event ids, a missing end leaves it open.
struct Model {
  std::int16_t id{};
  std::string title;
  std::int64_t start_date{};
  // The one nullable column of the row, so the documentation schema lists it as not required.
  std::optional<std::int64_t> end_date;

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, id, title, start_date, end_date)

BOOST_DEFINE_ENUM_CLASS(Relation, events)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "seasons";
  static constexpr std::string_view module_path = "quorvel_db::entity::seasons";
  static constexpr std::array primary_key{Column::id};
  // The seasons migration makes id an identity column, so the database hands out the number,
  // unlike the ids of drivers and tracks, which the client supplies.
  static constexpr bool auto_increment = true;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::seasons

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::seasons::Entity)
