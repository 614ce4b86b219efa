#include "api/driver/doc.hpp"

#include "api/doc.hpp"

#include <quorvel_db/entity/drivers.hpp>

namespace api::driver {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
using Driver = quorvel_db::entity::drivers::Model;

// Both lookups answer one driver, 404 when none matches and 400 when the path value is
// refused (or, by name, when several drivers match).
openapi::Operation lookup(std::string id, openapi::Parameter driver) {
  openapi::Operation op = api::doc::operation(std::move(id), Schema::reference(Driver::schema_name));
  op.parameters = {std::move(driver)};
  api::doc::add_bad_input(op);
  api::doc::add_not_found(op);
  return op;
}

}  // namespace

openapi::Operation doc::get_by_id::operation() {
  return lookup("get_by_id",
                api::doc::path("driver", "Driver ID, if not supplied no data will be returned", prim::i16.ref()));
}

openapi::Operation doc::get_by_name::operation() {
  return lookup("get_by_name",
                api::doc::path("driver", "Driver name, if not supplied no data will be returned", Schema::string()));
}

void doc::get_by_name::schemas(openapi::SchemaList& out) { out.emplace_back(Driver::schema_name, Driver::compose()); }

openapi::Operation doc::get_all::operation() {
  return api::doc::operation("get_all", api::doc::array_of(Driver::schema_name));
}

}  // namespace api::driver
