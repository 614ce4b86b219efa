/*
 * Defines how an event_best row refers to its event and to the lap that set the time, and
 * instantiates the entity's ORM code.
 */
#include "quorvel_db/entity/event_best.hpp"

#include "quorvel_db/entity/events.hpp"
#include "quorvel_db/entity/laps.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::event_best {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    case Relation::events:
      return orm::belongs_to<Entity, events::Entity>({Column::event}, {events::Column::id}, ForeignKeyAction::cascade,
                                                     ForeignKeyAction::cascade);
    case Relation::laps:
      // The event column serves both links: alone it points at events, and with lap and driver it
      // points at one row of laps. The column lists pair up by position.
      return orm::belongs_to<Entity, laps::Entity>({Column::event, Column::lap, Column::driver},
                                                   {laps::Column::event_id, laps::Column::lap, laps::Column::driver_id},
                                                   ForeignKeyAction::cascade, ForeignKeyAction::cascade);
  }
  return {};
}

}  // namespace quorvel_db::entity::event_best

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::event_best::Entity)
