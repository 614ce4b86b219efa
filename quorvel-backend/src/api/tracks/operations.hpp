#pragma once

#include <openapi/openapi.hpp>

// The operation entries of the two track endpoints.
namespace api::tracks::operations {

struct get_track {
  // "get_track": the required "track"; 200 with the "Track", 404.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

struct get_tracks {
  // "get_tracks": no parameters; 200 with an array of "Track", 400, 404.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

}  // namespace api::tracks::operations
