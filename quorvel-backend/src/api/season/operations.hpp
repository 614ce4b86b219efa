#pragma once

#include <openapi/openapi.hpp>

// The operation entries of the season endpoints.
namespace api::season::operations {

struct get_season {
  // "get_season": the optional "id"; 200 with a season or null.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

struct get_standings {
  // "get_standings": the optional "id" and the list "driver"; 200 with the standings.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

}  // namespace api::season::operations
