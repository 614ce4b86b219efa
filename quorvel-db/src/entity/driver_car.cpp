/*
 * Defines the three links of a driver_car row, to its car, driver and event, and instantiates the
 * entity's ORM code. The row owns the foreign-key columns, so cars, drivers and events reach one
 * another by passing through it.
 */
#include "quorvel_db/entity/driver_car.hpp"

#include "quorvel_db/entity/cars.hpp"
#include "quorvel_db/entity/drivers.hpp"
#include "quorvel_db/entity/events.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::driver_car {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    case Relation::cars:
      // Each of the three links cascades: the columns are all part of the primary key and cannot
      // be null, so a row cannot outlive its car, driver or event with an empty link.
      return orm::belongs_to<Entity, cars::Entity>({Column::car}, {cars::Column::id}, ForeignKeyAction::cascade,
                                                   ForeignKeyAction::cascade);
    case Relation::drivers:
      return orm::belongs_to<Entity, drivers::Entity>({Column::driver}, {drivers::Column::id},
                                                      ForeignKeyAction::cascade, ForeignKeyAction::cascade);
    case Relation::events:
      return orm::belongs_to<Entity, events::Entity>({Column::event}, {events::Column::id}, ForeignKeyAction::cascade,
                                                     ForeignKeyAction::cascade);
  }
  return {};
}

}  // namespace quorvel_db::entity::driver_car

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::driver_car::Entity)
