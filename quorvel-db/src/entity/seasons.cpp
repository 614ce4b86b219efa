/*
 * Defines the relation from a season to its events and instantiates the entity's ORM code.
 */
#include "quorvel_db/entity/seasons.hpp"

#include "quorvel_db/entity/events.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::seasons {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    // The join column, season_id, lies in events and is named by the inverse relation.
    case Relation::events: return orm::has_many<events::Entity>(events::Relation::seasons);
  }
  return {};
}

}  // namespace quorvel_db::entity::seasons

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::seasons::Entity)
