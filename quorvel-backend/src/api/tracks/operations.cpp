#include "api/tracks/operations.hpp"

#include "api/operation_parts.hpp"
#include "api/tracks/tracks.hpp"

namespace entity = quorvel_db::entity;

namespace api::tracks {

namespace prim = shared_types::doc;
using openapi::Schema;

// The track row's members at the top level beside the ids of its events and seasons.
Schema Track::compose() {
  Schema lists = Schema::object();
  lists.property("events", Schema::array(prim::i64.ref()), true);
  lists.property("seasons", Schema::array(prim::i16.ref()), true);
  return Schema::all_of_these({Schema::reference(entity::tracks::Model::schema_name), std::move(lists)});
}

void Track::schemas(openapi::SchemaList& out) {
  prim::i64.add_to(out);
  prim::i16.add_to(out);
  out.emplace_back(entity::tracks::Model::schema_name, entity::tracks::Model::compose());
}

openapi::Operation operations::get_track::operation() {
  openapi::Operation op = operation_parts::operation("get_track", Schema::reference("Track"));
  op.parameters = {
      operation_parts::query("track", "Track ID, if not supplied no data will be returned", true, prim::i16.ref())};
  operation_parts::add_not_found(op);
  return op;
}

void operations::get_track::schemas(openapi::SchemaList& out) {
  out.emplace_back("Track", Track::compose());
  Track::schemas(out);
}

openapi::Operation operations::get_tracks::operation() {
  openapi::Operation op = operation_parts::operation("get_tracks", operation_parts::array_of("Track"));
  operation_parts::add_bad_input(op);
  operation_parts::add_not_found(op);
  return op;
}

void operations::get_tracks::schemas(openapi::SchemaList& out) { get_track::schemas(out); }

}  // namespace api::tracks
