/*
 * Defines the link from a status change to its event and instantiates the entity's ORM code.
 */
#include "quorvel_db/entity/event_state_history.hpp"

#include "quorvel_db/entity/events.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::event_state_history {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    case Relation::events:
      // event_id is part of the primary key and cannot be set to null, so the history is declared
      // to go with its event.
      return orm::belongs_to<Entity, events::Entity>({Column::event_id}, {events::Column::id},
                                                     ForeignKeyAction::cascade, ForeignKeyAction::cascade);
  }
  return {};
}

}  // namespace quorvel_db::entity::event_state_history

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::event_state_history::Entity)
