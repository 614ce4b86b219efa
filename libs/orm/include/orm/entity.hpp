#pragma once
// The table side of an entity: table name, primary key and relations beside the Model's
// description, and the table-creation statement built from them.
//
// An entity is a struct `Entity : orm::EntityTypes<Model, Relation>` (Relation declared with
// BOOST_DEFINE_ENUM_CLASS, in the order of the relation set) with
//   static constexpr std::string_view table_name, module_path;
//   static constexpr std::array<Column, N> primary_key;   key columns in key order
//   static constexpr bool auto_increment;                 the database generates the key
//   static orm::RelationDef relation_def(Relation);

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>

#include "orm/model.hpp"
#include "orm/schema.hpp"

namespace orm {

// The member types of an entity: Model, its Column enumeration, its Relation enumeration.
template <class M, class R>
struct EntityTypes {
  using Model = M;
  using Column = column_of_model<M>;
  using Relation = R;
};

enum class RelationKind { belongs_to, has_many };

struct RelationDef {
  RelationKind kind = RelationKind::belongs_to;
  // On for has-many: the other side holds the key columns, so no foreign key comes from it.
  bool owner = false;
  std::string_view from_table;
  std::vector<std::string_view> from_columns;
  std::string_view to_table;
  std::vector<std::string_view> to_columns;
  std::optional<ForeignKeyAction> on_delete;
  std::optional<ForeignKeyAction> on_update;
  std::optional<std::string> constraint_name;
  bool skip_foreign_key = false;

  // The has-many view of a belongs-to relation: from and to swapped, owner on, no actions.
  RelationDef reversed() const;
};

template <class From, class To>
RelationDef belongs_to(std::initializer_list<typename From::Column> from, std::initializer_list<typename To::Column> to,
                       ForeignKeyAction on_delete, ForeignKeyAction on_update) {
  RelationDef r;
  r.kind = RelationKind::belongs_to;
  r.from_table = From::table_name;
  for (auto c : from) r.from_columns.push_back(column_name(c));
  r.to_table = To::table_name;
  for (auto c : to) r.to_columns.push_back(column_name(c));
  r.on_delete = on_delete;
  r.on_update = on_update;
  return r;
}

// A has-many relation is the target's belongs-to relation back to this entity, reversed.
template <class Target>
RelationDef has_many(typename Target::Relation back) {
  return Target::relation_def(back).reversed();
}

// Everything about an entity's table at run time, in declaration order.
struct EntityDef {
  std::string_view table_name;
  std::string_view module_path;
  std::span<const ColumnInfo> columns;
  std::vector<std::size_t> primary_key;
  bool auto_increment = false;
  std::vector<RelationDef> relations;

  bool in_primary_key(std::size_t column) const;
};

template <class E>
const EntityDef& entity_def() {
  static const EntityDef def = [] {
    EntityDef d;
    d.table_name = E::table_name;
    d.module_path = E::module_path;
    d.columns = columns_of<typename E::Model>;
    for (auto c : E::primary_key) d.primary_key.push_back(static_cast<std::size_t>(c));
    d.auto_increment = E::auto_increment;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<typename E::Relation>>(
        [&](auto D) { d.relations.push_back(E::relation_def(D.value)); });
    return d;
  }();
  return def;
}

// CREATE TABLE for an entity: columns in order (NOT NULL where NULL is not allowed; a
// single-column key marked on its column, auto-increment when generated), a composite key
// named "pk-<table>", and one foreign key per belongs-to relation, named by the relation or
// "fk-<table>-<columns joined by ->".
schema::CreateTable create_table_statement(const EntityDef& def);

template <class E>
schema::CreateTable create_table_statement() {
  return create_table_statement(entity_def<E>());
}

}  // namespace orm
