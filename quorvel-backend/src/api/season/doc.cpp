/*
 * Writes out by hand the OpenAPI entries of the two season endpoints. For each endpoint,
 * `operation` gives the parameters and the answer, and `schemas` appends components to the
 * caller's list. The answers refer to their schemas by name only, so the two functions of a pair
 * must agree on that name.
 */
#include "api/season/doc.hpp"

#include "api/doc.hpp"

#include <quorvel_db/entity/seasons.hpp>

namespace api::season {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
using Season = quorvel_db::entity::seasons::Model;

// The fields are references to shared primitives rather than inline types, so a document with this
// schema needs those primitives' components too; get_standings::schemas adds them beside it.
Schema driver_season_standing() {
  Schema s = Schema::object();
  s.property("driver", prim::i16.ref(), true);
  s.property("rank", prim::i8.ref(), true);
  s.property("points", prim::i16.ref(), true);
  s.property("races", Schema::array(prim::i64.ref()), true);
  return s;
}

}  // namespace

openapi::Operation doc::get_season::operation() {
  // Nullable because the handler answers null when no seasons row matches, be it an unknown id or
  // an empty table.
  openapi::Operation op = api::doc::operation("get_season", Schema::nullable(Schema::reference(Season::schema_name)));
  op.parameters = {api::doc::query("id", "Season ID, returns latest season if not specified", false, prim::i16.ref())};
  return op;
}

void doc::get_season::schemas(openapi::SchemaList& out) { out.emplace_back(Season::schema_name, Season::compose()); }

// "driver" takes the default style of a query parameter (form, exploded): the key once per id.
openapi::Operation doc::get_standings::operation() {
  openapi::Operation op = api::doc::operation("get_standings", api::doc::array_of("DriverSeasonStanding"));
  op.parameters = {
      api::doc::query("id", "Season ID, optional, uses latest Season if not specified", false, prim::i16.ref()),
      api::doc::query("driver", "Driver ID, optional", false, Schema::array(prim::i16.ref())),
  };
  return op;
}

void doc::get_standings::schemas(openapi::SchemaList& out) {
  out.emplace_back("DriverSeasonStanding", driver_season_standing());
  for (const auto* c : {&prim::i16, &prim::i8, &prim::i16, &prim::i64}) c->add_to(out);
}

}  // namespace api::season
