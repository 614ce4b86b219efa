/*
 * Defines the relations that lead from a driver to the rows that refer to it, and instantiates the
 * entity's ORM code.
 */
#include "quorvel_db/entity/drivers.hpp"

#include "quorvel_db/entity/driver_best.hpp"
#include "quorvel_db/entity/driver_car.hpp"
#include "quorvel_db/entity/laps.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::drivers {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    // Each has_many names the inverse relation on the other entity, where the column pair is
    // written once; here it is driver with id.
    case Relation::driver_best: return orm::has_many<driver_best::Entity>(driver_best::Relation::drivers);
    case Relation::driver_car: return orm::has_many<driver_car::Entity>(driver_car::Relation::drivers);
    case Relation::laps: return orm::has_many<laps::Entity>(laps::Relation::drivers);
  }
  return {};
}

}  // namespace quorvel_db::entity::drivers

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::drivers::Entity)
