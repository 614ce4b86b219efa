/*
 * Builds the API document entries for the single-lap lookup and the paged lap listing. For each
 * endpoint, operation() describes the parameters and answers, and schemas() supplies the
 * definitions that those answers refer to by name, so a change of answer type has to be made in
 * both.
 */
#include "api/http/doc.hpp"

#include "api/doc.hpp"
#include "api/http/paging.hpp"

#include <entity/laps.hpp>

namespace api::http {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
using Lap = quorvel_db::entity::laps::Model;
using Paged = PaginatedResult<Lap>;

}  // namespace

openapi::Operation __path_api_get_lap::operation() {
  // Nullable because a lookup that matches no lap still answers 200, with null as its body.
  openapi::Operation op = doc::operation("api_get_lap", Schema::nullable(Schema::reference(Lap::schema_name)));
  op.parameters = {
      doc::query("event", "Event ID, if not supplied no data will be returned", true, prim::i64.ref()),
      doc::query("driver", "Driver ID, if not supplied no data will be returned", true, prim::i16.ref()),
      doc::query("lap", "Lap number, if not supplied no data will be returned", true, prim::i16.ref()),
  };
  doc::add_bad_input(op);
  doc::add_not_found(op);
  return op;
}

void __path_api_get_lap::schemas(openapi::SchemaList& out) { out.emplace_back(Lap::schema_name, Lap::compose()); }

openapi::Operation __path_api_get_laps::operation() {
  openapi::Operation op = doc::operation("api_get_laps", Schema::reference(Paged::schema_name()));
  // Neither filter is required: a request without them pages through the laps of every event and
  // driver.
  op.parameters = {
      doc::query("event", "Event ID, optional", false, prim::i64.ref()),
      doc::query("driver", "Driver ID, optional", false, prim::i16.ref()),
      doc::page_parameter(),
      doc::limit_parameter(),
  };
  doc::add_bad_input(op);
  doc::add_not_found(op);
  return op;
}

void __path_api_get_laps::schemas(openapi::SchemaList& out) {
  out.emplace_back(Lap::schema_name, Lap::compose());
  out.emplace_back(Paged::schema_name(), Paged::compose());
  Paged::schemas(out);
}

}  // namespace api::http
