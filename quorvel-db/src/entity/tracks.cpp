/*
 * Defines the relations from a track to its events and to the drivers' best times on it, and
 * instantiates the entity's ORM code.
 */
#include "quorvel_db/entity/tracks.hpp"

#include "quorvel_db/entity/driver_best.hpp"
#include "quorvel_db/entity/events.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::tracks {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    // The inverse relation joins driver_best.track with the track's id.
    case Relation::driver_best: return orm::has_many<driver_best::Entity>(driver_best::Relation::tracks);
    case Relation::events: return orm::has_many<events::Entity>(events::Relation::tracks);
  }
  return {};
}

}  // namespace quorvel_db::entity::tracks

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::tracks::Entity)
