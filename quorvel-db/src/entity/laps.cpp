/*
 * Defines how a lap refers to its driver and how the best times of drivers refer to a lap, and
 * instantiates the entity's ORM code.
 */
#include "quorvel_db/entity/laps.hpp"

#include "quorvel_db/entity/driver_best.hpp"
#include "quorvel_db/entity/drivers.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::laps {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    // The inverse relation joins on all three key columns. event_best refers to laps in the same
    // way, but no relation here leads back to it.
    case Relation::driver_best: return orm::has_many<driver_best::Entity>(driver_best::Relation::laps);
    case Relation::drivers:
      return orm::belongs_to<Entity, drivers::Entity>({Column::driver_id}, {drivers::Column::id},
                                                      ForeignKeyAction::cascade, ForeignKeyAction::cascade);
  }
  return {};
}

}  // namespace quorvel_db::entity::laps

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::laps::Entity)
