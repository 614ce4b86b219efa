#include "api/driver/operations.hpp"

#include "api/operation_parts.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/drivers.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace api::driver {

namespace {

using openapi::Schema;
using wire_schema::of;
using Driver = quorvel_db::entity::drivers::Model;

// Both lookups answer one driver, 404 when none matches and 400 when the path value is
// refused (or, by name, when several drivers match).
openapi::Operation lookup(std::string id, openapi::Parameter driver, openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation(std::move(id), of<Driver>(refs));
  op.parameters = {std::move(driver)};
  operation_parts::add_bad_input(op);
  operation_parts::add_not_found(op);
  return op;
}

}  // namespace

openapi::Operation operations::get_by_id::describe(openapi::SchemaList& refs) {
  return lookup(
      "get_by_id",
      operation_parts::path("driver", "Driver ID, if not supplied no data will be returned", of<std::int16_t>(refs)),
      refs);
}

openapi::Operation operations::get_by_name::describe(openapi::SchemaList& refs) {
  return lookup(
      "get_by_name",
      operation_parts::path("driver", "Driver name, if not supplied no data will be returned", Schema::string()), refs);
}

openapi::Operation operations::get_all::describe(openapi::SchemaList& refs) {
  return operation_parts::operation("get_all", of<std::vector<Driver>>(refs));
}

}  // namespace api::driver
