#include "api/season/operations.hpp"

#include "api/operation_parts.hpp"

#include <quorvel_db/entity/seasons.hpp>

namespace api::season {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
using Season = quorvel_db::entity::seasons::Model;

Schema driver_season_standing() {
  Schema s = Schema::object();
  s.property("driver", prim::i16.ref(), true);
  s.property("rank", prim::i8.ref(), true);
  s.property("points", prim::i16.ref(), true);
  s.property("races", Schema::array(prim::i64.ref()), true);
  return s;
}

}  // namespace

openapi::Operation operations::get_season::operation() {
  openapi::Operation op =
      operation_parts::operation("get_season", Schema::nullable(Schema::reference(Season::schema_name)));
  op.parameters = {
      operation_parts::query("id", "Season ID, returns latest season if not specified", false, prim::i16.ref())};
  return op;
}

void operations::get_season::schemas(openapi::SchemaList& out) {
  out.emplace_back(Season::schema_name, Season::compose());
}

// "driver" takes the default style of a query parameter (form, exploded): the key once per id.
openapi::Operation operations::get_standings::operation() {
  openapi::Operation op =
      operation_parts::operation("get_standings", operation_parts::array_of("DriverSeasonStanding"));
  op.parameters = {
      operation_parts::query("id", "Season ID, optional, uses latest Season if not specified", false, prim::i16.ref()),
      operation_parts::query("driver", "Driver ID, optional", false, Schema::array(prim::i16.ref())),
  };
  return op;
}

void operations::get_standings::schemas(openapi::SchemaList& out) {
  out.emplace_back("DriverSeasonStanding", driver_season_standing());
  for (const auto* c : {&prim::i16, &prim::i8, &prim::i16, &prim::i64}) c->add_to(out);
}

}  // namespace api::season
