/*
 * Maps the drivers table to a row type and describes it for the ORM; relation_def leads from a
 * driver to the best times, cars and laps that refer to it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <orm/orm.hpp>

namespace quorvel_db::entity::drivers {

// A driver, numbered by the race-control client.
struct Model {
  // laps, driver_car and driver_best refer to a driver by this id; start_no is a separate value
  // that may be null. The TV test fills the struct by position with nine values, so moving or
  // inserting a field changes what they mean.
  std::int16_t id{};
  std::string name;
  std::optional<std::string> name_short;
  std::optional<std::string> picture;
  std::optional<std::int16_t> start_no;
  std::optional<std::string> start_no_color_background;
  std::optional<std::string> start_no_color_text;
  std::optional<std::string> start_no_color_border;
  std::optional<std::string> start_no_text_style;

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, id, name, name_short, picture, start_no, start_no_color_background,
                  start_no_color_text, start_no_color_border, start_no_text_style)

BOOST_DEFINE_ENUM_CLASS(Relation, driver_best, driver_car, laps)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "drivers";
  static constexpr std::string_view module_path = "quorvel_db::entity::drivers";
  static constexpr std::array primary_key{Column::id};
  // The id comes from outside the database, so an insert has to carry it.
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::drivers

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::drivers::Entity)
