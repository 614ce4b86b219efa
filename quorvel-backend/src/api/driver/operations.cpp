#include "api/driver/operations.hpp"

#include "api/operation_parts.hpp"

#include <quorvel_db/entity/drivers.hpp>

namespace api::driver {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
using Driver = quorvel_db::entity::drivers::Model;

// Both lookups answer one driver, 404 when none matches and 400 when the path value is
// refused (or, by name, when several drivers match).
openapi::Operation lookup(std::string id, openapi::Parameter driver) {
  openapi::Operation op = operation_parts::operation(std::move(id), Schema::reference(Driver::schema_name));
  op.parameters = {std::move(driver)};
  operation_parts::add_bad_input(op);
  operation_parts::add_not_found(op);
  return op;
}

}  // namespace

openapi::Operation operations::get_by_id::operation() {
  return lookup("get_by_id", operation_parts::path("driver", "Driver ID, if not supplied no data will be returned",
                                                   prim::i16.ref()));
}

openapi::Operation operations::get_by_name::operation() {
  return lookup("get_by_name", operation_parts::path("driver", "Driver name, if not supplied no data will be returned",
                                                     Schema::string()));
}

void operations::get_by_name::schemas(openapi::SchemaList& out) {
  out.emplace_back(Driver::schema_name, Driver::compose());
}

openapi::Operation operations::get_all::operation() {
  return operation_parts::operation("get_all", operation_parts::array_of(Driver::schema_name));
}

}  // namespace api::driver
