#pragma once

#include <openapi/openapi.hpp>

// The operation entries of GET "/api/v2/events" and GET "/api/v3/event".
namespace api::events::operations {

struct get_event {
  // "get_event": the three filters and the paging keys; 200 with the paged events.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

struct get_event_v3 {
  // "get_event_v3": the required "id"; 200 with an "EventExtended" or null.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

}  // namespace api::events::operations
