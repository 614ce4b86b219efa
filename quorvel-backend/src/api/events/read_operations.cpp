/*
 * Describes the two event reads for the OpenAPI document. The parameters come from the same query
 * records that the handlers parse with, so a field added there also needs its description here.
 */
#include "api/events/read_operations.hpp"

#include "api/events/read.hpp"
#include "api/operation_parts.hpp"
#include "api/read/paging.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/events.hpp>

#include <optional>

namespace api::events {

using wire_schema::of;
using Paged = read::PaginatedResult<quorvel_db::entity::events::Model>;

openapi::Operation operations::get_event::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_event", of<Paged>(refs));
  operation_parts::add_query(op, event_query,
                             {
                                 {"season", "Season ID, optional"},
                                 {"driver", "Driver ID, optional"},
                                 {"track", "Track ID, optional"},
                             },
                             refs);
  return op;
}

openapi::Operation operations::get_event_v3::describe(openapi::SchemaList& refs) {
  // The optional lets the schema admit null, which the handler answers for an id that no event
  // has.
  openapi::Operation op = operation_parts::operation("get_event_v3", of<std::optional<EventExtended>>(refs));
  operation_parts::add_query(op, single_event_query, {{"id", "Event ID, required"}}, refs);
  return op;
}

}  // namespace api::events
