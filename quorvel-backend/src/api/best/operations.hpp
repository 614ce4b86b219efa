#pragma once

#include <openapi/openapi.hpp>

// The operation entries of the three best-time lists.
namespace api::best::operations {

struct get_track_best {
  // "get_track_best": optional "track" and "count"; 200 with an array of "entity.best.Best"
  // in the form of the track-best row.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

struct get_driver_best {
  // "get_driver_best": "track", "event", the required "driver" and "count"; 200 with an
  // array of "entity.best.Best" in the form of the driver-best row.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

struct get_event_best {
  // "get_event_best": the required "event" and "count"; 200 with an array of
  // "entity.best.EventBest", 400, 404.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

}  // namespace api::best::operations
