/*
 * Turns an entity's description into a CREATE TABLE statement and derives the opposite direction
 * of a relation. The owner flag ties the two together: a reversed relation carries it, and the
 * statement builder emits no foreign key for such a relation.
 */
#include "orm/entity.hpp"

#include <algorithm>

namespace orm {

// Swaps the two sides, so the key columns become the target. Constraint name and actions are not
// carried over, since an owner relation yields no constraint.
RelationDef RelationDef::reversed() const {
  RelationDef r;
  r.kind = RelationKind::has_many;
  r.owner = true;
  r.from_table = to_table;
  r.from_columns = to_columns;
  r.to_table = from_table;
  r.to_columns = from_columns;
  return r;
}

bool EntityDef::in_primary_key(std::size_t column) const {
  return std::find(primary_key.begin(), primary_key.end(), column) != primary_key.end();
}

schema::CreateTable create_table_statement(const EntityDef& def) {
  schema::CreateTable stmt;
  // A one-column key is marked on the column itself; a longer one becomes a named table constraint
  // below, as two columns cannot each be the primary key.
  const bool single_key = def.primary_key.size() == 1;
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    const ColumnInfo& info = def.columns[i];
    auto col = schema::column(std::string(info.name), info.type);
    col.not_null = !info.nullable;
    if (def.in_primary_key(i)) {
      col.auto_increment = def.auto_increment;
      col.primary_key = single_key;
    }
    stmt.columns.push_back(std::move(col));
  }
  if (def.primary_key.size() > 1) {
    schema::PrimaryKey key;
    key.name = "pk-" + std::string(def.table_name);
    for (auto i : def.primary_key) key.columns.emplace_back(def.columns[i].name);
    stmt.primary_key = std::move(key);
  }
  for (const RelationDef& r : def.relations) {
    if (r.owner || r.skip_foreign_key) continue;
    schema::ForeignKey key;
    if (r.constraint_name) {
      key.name = *r.constraint_name;
    } else {
      // Table "post" with column "user_id" gives "fk-post-user_id".
      std::string name = "fk-" + std::string(r.from_table);
      for (auto c : r.from_columns) {
        name += '-';
        name += c;
      }
      key.name = std::move(name);
    }
    key.from_columns.assign(r.from_columns.begin(), r.from_columns.end());
    key.to_table = std::string(r.to_table);
    key.to_columns.assign(r.to_columns.begin(), r.to_columns.end());
    key.on_delete = r.on_delete;
    key.on_update = r.on_update;
    stmt.foreign_keys.push_back(std::move(key));
  }
  stmt.table = std::string(def.table_name);
  return stmt;
}

}  // namespace orm
