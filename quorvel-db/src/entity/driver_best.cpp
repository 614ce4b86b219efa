/*
 * Defines how a driver_best row refers to its driver, its lap and its track, and instantiates the
 * entity's ORM code. All three links start from columns of this table, and the reverse sides in
 * drivers, laps and tracks name them.
 */
#include "quorvel_db/entity/driver_best.hpp"

#include "quorvel_db/entity/drivers.hpp"
#include "quorvel_db/entity/laps.hpp"
#include "quorvel_db/entity/tracks.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::driver_best {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    case Relation::drivers:
      return orm::belongs_to<Entity, drivers::Entity>({Column::driver}, {drivers::Column::id},
                                                      ForeignKeyAction::cascade, ForeignKeyAction::cascade);
    case Relation::laps:
      // The two column lists pair up by position: event with event_id, lap with lap, driver with
      // driver_id. Reordering one list alone would join the wrong columns.
      return orm::belongs_to<Entity, laps::Entity>({Column::event, Column::lap, Column::driver},
                                                   {laps::Column::event_id, laps::Column::lap, laps::Column::driver_id},
                                                   ForeignKeyAction::cascade, ForeignKeyAction::cascade);
    case Relation::tracks:
      // Both actions are cascade, so the row is declared to follow its track on deletion as well
      // as on a change of id.
      return orm::belongs_to<Entity, tracks::Entity>({Column::track}, {tracks::Column::id}, ForeignKeyAction::cascade,
                                                     ForeignKeyAction::cascade);
  }
  return {};
}

}  // namespace quorvel_db::entity::driver_best

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::driver_best::Entity)
