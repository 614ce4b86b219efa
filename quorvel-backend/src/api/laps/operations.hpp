#pragma once

#include <openapi/openapi.hpp>

// The operation entries of the lap endpoints.
namespace api::laps::operations {

struct get_lap {
  // "api_get_lap": the required "event", "driver" and "lap"; 200 with a lap or null.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

struct get_laps {
  // "api_get_laps": optional "event" and "driver", the paging keys; 200 with the paged laps.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

}  // namespace api::laps::operations
