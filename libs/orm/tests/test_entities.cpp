/*
 * Defines both relation_def functions and instantiates the entities' ORM code, which needs
 * orm_impl.hpp; other sources include only the header.
 */
#include "test_entities.hpp"

#include <orm/orm_impl.hpp>

namespace ormtest {

// The argument goes unused because Relation has a single enumerator.
orm::RelationDef items::Entity::relation_def(Relation) { return orm::has_many<parts::Entity>(parts::Relation::items); }

orm::RelationDef parts::Entity::relation_def(Relation) {
  return orm::belongs_to<parts::Entity, items::Entity>({parts::Column::item}, {items::Column::id},
                                                       orm::ForeignKeyAction::cascade, orm::ForeignKeyAction::cascade);
}

}  // namespace ormtest

QUORVEL_ORM_INSTANTIATE_ENTITY(ormtest::items::Entity)
QUORVEL_ORM_INSTANTIATE_ENTITY(ormtest::parts::Entity)
