/*
 * Maps the tracks table to a row type and describes it for the ORM; relation_def leads from a
 * track to its events and to the drivers' best times on it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <orm/orm.hpp>

namespace quorvel_db::entity::tracks {

// A track, numbered by the race-control client.
struct Model {
  std::int16_t id{};
  std::string name;
  std::optional<std::string> name_short;
  // A 16-bit value, so the longest length it can hold is 32767.
  std::optional<std::int16_t> length;
  std::optional<std::string> image;
  std::optional<std::string> track_svg;

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, id, name, name_short, length, image, track_svg)

BOOST_DEFINE_ENUM_CLASS(Relation, driver_best, events)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "tracks";
  static constexpr std::string_view module_path = "quorvel_db::entity::tracks";
  static constexpr std::array primary_key{Column::id};
  // The id comes from the client, so an insert has to carry it; events, driver_best and track_best
  // refer to a track by this number.
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};

using ActiveModel = orm::ActiveModel<Model>;

}  // namespace quorvel_db::entity::tracks

QUORVEL_ORM_EXTERN_ENTITY(quorvel_db::entity::tracks::Entity)
