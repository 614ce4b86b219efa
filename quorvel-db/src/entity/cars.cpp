/*
 * Defines the relations of the cars entity and instantiates its ORM code; a car is linked to
 * drivers and events through driver_car.
 */
#include "quorvel_db/entity/cars.hpp"

#include "quorvel_db/entity/driver_car.hpp"

#include <orm/orm_impl.hpp>

namespace quorvel_db::entity::cars {

orm::RelationDef Entity::relation_def(Relation relation) {
  using orm::ForeignKeyAction;
  switch (relation) {
    // The columns are not named here: the inverse relation, driver_car::Relation::cars, holds
    // them.
    case Relation::driver_car: return orm::has_many<driver_car::Entity>(driver_car::Relation::cars);
  }
  // Reached only if relation holds a value outside the enum, since each enumerator returns above.
  return {};
}

}  // namespace quorvel_db::entity::cars

QUORVEL_ORM_INSTANTIATE_ENTITY(quorvel_db::entity::cars::Entity)
