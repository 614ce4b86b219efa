#include "api/events/read_operations.hpp"

#include "api/events/read.hpp"
#include "api/operation_parts.hpp"
#include "api/read/paging.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/events.hpp>

#include <cstdint>
#include <optional>

namespace api::events {

using wire_schema::of;
using Paged = read::PaginatedResult<quorvel_db::entity::events::Model>;

openapi::Operation operations::get_event::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_event", of<Paged>(refs));
  op.parameters = {
      operation_parts::query("season", "Season ID, optional", false, of<std::int16_t>(refs)),
      operation_parts::query("driver", "Driver ID, optional", false, of<std::int16_t>(refs)),
      operation_parts::query("track", "Track ID, optional", false, of<std::int16_t>(refs)),
      operation_parts::page_parameter(),
      operation_parts::limit_parameter(),
  };
  return op;
}

openapi::Operation operations::get_event_v3::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_event_v3", of<std::optional<EventExtended>>(refs));
  op.parameters = {operation_parts::query("id", "Event ID, required", true, of<std::int64_t>(refs))};
  return op;
}

}  // namespace api::events
