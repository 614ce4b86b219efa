/*
 * Describes the two season endpoints from the same types and query records that the handlers in
 * season.cpp answer and parse with, so only the parameter texts are written here. Each function
 * passes the caller's `refs` to both the answer's schema and the parameters.
 */
#include "api/season/operations.hpp"

#include "api/operation_parts.hpp"
#include "api/season/season.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/seasons.hpp>

#include <optional>
#include <vector>

namespace api::season {

using wire_schema::of;
using Season = quorvel_db::entity::seasons::Model;

openapi::Operation operations::get_season::describe(openapi::SchemaList& refs) {
  // The optional stands for the null that the handler sends when no season is found.
  openapi::Operation op = operation_parts::operation("get_season", of<std::optional<Season>>(refs));
  operation_parts::add_query(op, season_query, {{"id", "Season ID, returns latest season if not specified"}}, refs);
  return op;
}

// "driver" takes the default style of a query parameter (form, exploded): the key once per id.
openapi::Operation operations::get_standings::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_standings", of<std::vector<DriverSeasonStanding>>(refs));
  // The texts are keyed by the field names in season_standing_query, so a field renamed there
  // needs its key changed here as well.
  operation_parts::add_query(op, season_standing_query,
                             {
                                 {"id", "Season ID, optional, uses latest Season if not specified"},
                                 {"driver", "Driver ID, optional"},
                             },
                             refs);
  return op;
}

}  // namespace api::season
