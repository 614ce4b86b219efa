#pragma once

#include <openapi/openapi.hpp>

// The operation entries of the two track endpoints.
namespace api::tracks::operations {

struct get_track {
  // "get_track": the required "track"; 200 with the "Track", 404.
  static openapi::Operation operation();
  // "Track", then the components it refers to.
  static void schemas(openapi::SchemaList& out);
};

struct get_tracks {
  // "get_tracks": no parameters; 200 with an array of "Track", 400, 404.
  static openapi::Operation operation();
  // The list of get_track.
  static void schemas(openapi::SchemaList& out);
};

}  // namespace api::tracks::operations
