/*
 * Builds the OpenAPI entries of the two lap lookups by hand. Each operation() gives the success
 * schema, the parameters and the refusals, and the matching schemas() lists the component schemas.
 * The two belong together, because an operation names its components by reference only.
 */
#include "api/laps/doc.hpp"

#include "api/doc.hpp"
#include "api/read/paging.hpp"

#include <quorvel_db/entity/laps.hpp>

namespace api::laps {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
using Lap = quorvel_db::entity::laps::Model;
using Paged = read::PaginatedResult<Lap>;

}  // namespace

openapi::Operation doc::get_lap::operation() {
  // Nullable, because the handler answers 200 with null when no lap matches.
  openapi::Operation op = api::doc::operation("api_get_lap", Schema::nullable(Schema::reference(Lap::schema_name)));
  op.parameters = {
      api::doc::query("event", "Event ID, if not supplied no data will be returned", true, prim::i64.ref()),
      api::doc::query("driver", "Driver ID, if not supplied no data will be returned", true, prim::i16.ref()),
      api::doc::query("lap", "Lap number, if not supplied no data will be returned", true, prim::i16.ref()),
  };
  api::doc::add_bad_input(op);
  api::doc::add_not_found(op);
  return op;
}

void doc::get_lap::schemas(openapi::SchemaList& out) { out.emplace_back(Lap::schema_name, Lap::compose()); }

openapi::Operation doc::get_laps::operation() {
  openapi::Operation op = api::doc::operation("api_get_laps", Schema::reference(Paged::schema_name()));
  op.parameters = {
      api::doc::query("event", "Event ID, optional", false, prim::i64.ref()),
      api::doc::query("driver", "Driver ID, optional", false, prim::i16.ref()),
      api::doc::page_parameter(),
      api::doc::limit_parameter(),
  };
  api::doc::add_bad_input(op);
  api::doc::add_not_found(op);
  return op;
}

void doc::get_laps::schemas(openapi::SchemaList& out) {
  out.emplace_back(Lap::schema_name, Lap::compose());
  out.emplace_back(Paged::schema_name(), Paged::compose());
  // The paged schema holds a reference to the pagination component, so that one has to be listed
  // as well or the reference would have no target.
  Paged::schemas(out);
}

}  // namespace api::laps
