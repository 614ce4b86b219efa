/*
 * Describes the lap lookups for the OpenAPI document from the same query records that the handlers
 * parse with. add_query supplies the parameters and the 400 answer, so only the 404 is added
 * separately. A filter key added to a record but not described here makes describe() throw.
 */
#include "api/laps/operations.hpp"

#include "api/laps/laps.hpp"
#include "api/operation_parts.hpp"
#include "api/read/paging.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/laps.hpp>

#include <optional>

namespace api::laps {

using wire_schema::of;
using Lap = quorvel_db::entity::laps::Model;

openapi::Operation operations::get_lap::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("api_get_lap", of<std::optional<Lap>>(refs));
  operation_parts::add_query(op, lap_query,
                             {
                                 {"event", "Event ID, if not supplied no data will be returned"},
                                 {"driver", "Driver ID, if not supplied no data will be returned"},
                                 {"lap", "Lap number, if not supplied no data will be returned"},
                             },
                             refs);
  operation_parts::add_not_found(op);
  return op;
}

openapi::Operation operations::get_laps::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("api_get_laps", of<read::PaginatedResult<Lap>>(refs));
  // The paging keys are left out of this list on purpose: add_query describes them itself and
  // would throw if it found them here.
  operation_parts::add_query(op, multi_laps_query, {{"event", "Event ID, optional"}, {"driver", "Driver ID, optional"}},
                             refs);
  operation_parts::add_not_found(op);
  return op;
}

}  // namespace api::laps
