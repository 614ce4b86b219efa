/*
 * Declares an items and a parts table whose columns mix integers, text, an array and nullable
 * values. In each namespace the Model comes first, the macro derives Column from its fields, and
 * Entity then ties both to a table name, key and relations. The extern lines pair with the
 * instantiations in test_entities.cpp, which must be linked in.
 */
#pragma once
// Two small entities for the layer's own tests: items, and parts that belong to an item.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orm/orm.hpp>

namespace ormtest::items {

struct Model {
  std::int16_t id{};
  std::string name;
  std::optional<std::vector<std::int16_t>> tags;
  std::optional<std::int32_t> score;
  std::int64_t stamp{};

  friend bool operator==(const Model&, const Model&) = default;
};
// The order here is the column order in generated SQL, which statement_test.cpp spells out.
QUORVEL_ORM_MODEL(Model, Column, id, name, tags, score, stamp)
BOOST_DEFINE_ENUM_CLASS(Relation, parts)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "items";
  static constexpr std::string_view module_path = "ormtest::entity::items";
  static constexpr std::array primary_key{Column::id};
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};
using ActiveModel = orm::ActiveModel<Model>;

}  // namespace ormtest::items

QUORVEL_ORM_EXTERN_ENTITY(ormtest::items::Entity)

namespace ormtest::parts {

struct Model {
  std::int16_t item{};
  std::int16_t n{};
  std::optional<std::string> label;

  friend bool operator==(const Model&, const Model&) = default;
};
QUORVEL_ORM_MODEL(Model, Column, item, n, label)
BOOST_DEFINE_ENUM_CLASS(Relation, items)

struct Entity : orm::EntityTypes<Model, Relation> {
  static constexpr std::string_view table_name = "parts";
  static constexpr std::string_view module_path = "ormtest::entity::parts";
  // Several parts may share one item, so n is needed to tell their rows apart.
  static constexpr std::array primary_key{Column::item, Column::n};
  static constexpr bool auto_increment = false;
  static orm::RelationDef relation_def(Relation relation);
};
using ActiveModel = orm::ActiveModel<Model>;

}  // namespace ormtest::parts

QUORVEL_ORM_EXTERN_ENTITY(ormtest::parts::Entity)
