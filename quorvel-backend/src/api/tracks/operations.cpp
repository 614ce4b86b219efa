/*
 * Describes the two track endpoints from the Track type and, for get_track, the query record its
 * handler reads. Error answers are added by separate calls, since the answer's type does not carry
 * them.
 */
#include "api/tracks/operations.hpp"

#include "api/operation_parts.hpp"
#include "api/tracks/tracks.hpp"
#include "wire_schema.hpp"

#include <vector>

namespace api::tracks {

using wire_schema::of;

openapi::Operation operations::get_track::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_track", of<Track>(refs));
  operation_parts::add_query(op, track_query, {{"track", "Track ID, if not supplied no data will be returned"}}, refs);
  // The handler answers 404 when no tracks row has the id asked for.
  operation_parts::add_not_found(op);
  return op;
}

openapi::Operation operations::get_tracks::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_tracks", of<std::vector<Track>>(refs));
  operation_parts::add_bad_input(op);
  operation_parts::add_not_found(op);
  return op;
}

}  // namespace api::tracks
