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

// Both lookups answer one driver, and "Not Found" when none matches.
openapi::Operation lookup(std::string id, openapi::Parameter driver, openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation(std::move(id), of<Driver>(refs));
  op.parameters = {std::move(driver)};
  operation_parts::add_not_found(op);
  return op;
}

}  // namespace

// A path value that is no 16-bit integer, or not UTF-8, is refused as plain text.
openapi::Operation operations::get_by_id::describe(openapi::SchemaList& refs) {
  openapi::Operation op = lookup(
      "get_by_id",
      operation_parts::path("driver", "Driver ID, if not supplied no data will be returned", of<std::int16_t>(refs)),
      refs);
  operation_parts::add_bad_input(op);
  return op;
}

// A name that several drivers share is refused without a Content-Type, unlike a path value
// that is not UTF-8: one answer with no content described, whose description gives both.
openapi::Operation operations::get_by_name::describe(openapi::SchemaList& refs) {
  openapi::Operation op = lookup(
      "get_by_name",
      operation_parts::path("driver", "Driver name, if not supplied no data will be returned", Schema::string()), refs);
  operation_parts::add_without_content(
      op, "400",
      "Bad input: the text \"More than one driver with given name exists\", without a Content-Type, when several "
      "drivers have the name; \"Invalid URL: Cannot parse `driver` as UTF-8\", as text/plain, when the name is not "
      "UTF-8");
  return op;
}

openapi::Operation operations::get_all::describe(openapi::SchemaList& refs) {
  return operation_parts::operation("get_all", of<std::vector<Driver>>(refs));
}

}  // namespace api::driver
