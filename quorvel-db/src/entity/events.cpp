/*
 * Defines the relations of an event in both directions, to the rows that refer to it and to the
 * season and track it refers to, and instantiates the entity's ORM code.
 */
#include "quorvel_db/entity/events.hpp"

#include "quorvel_db/entity/driver_car.hpp"
#include "quorvel_db/entity/event_state_history.hpp"
#include "quorvel_db/entity/seasons.hpp"
#include "quorvel_db/entity/tracks.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::events {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    case Relation::driver_car: return orm::has_many<driver_car::Entity>(driver_car::Relation::events);
    case Relation::event_state_history:
      return orm::has_many<event_state_history::Entity>(event_state_history::Relation::events);
    case Relation::seasons:
      // The actions match the foreign key that the seasons migration creates, set_null and then
      // cascade, and the two places have to agree. set_null works only because season_id is
      // nullable; track_id is not, so the track link below cascades.
      return orm::belongs_to<Entity, seasons::Entity>({Column::season_id}, {seasons::Column::id},
                                                      ForeignKeyAction::set_null, ForeignKeyAction::cascade);
    case Relation::tracks:
      return orm::belongs_to<Entity, tracks::Entity>({Column::track_id}, {tracks::Column::id},
                                                     ForeignKeyAction::cascade, ForeignKeyAction::cascade);
  }
  return {};
}

}  // namespace quorvel_db::entity::events

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::events::Entity)
