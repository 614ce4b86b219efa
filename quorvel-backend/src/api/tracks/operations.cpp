// The documentation of the track answer; the two track operations are described by the
// route table itself.

#include "api/tracks/tracks.hpp"

#include "shared_types_doc.hpp"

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

}  // namespace api::tracks
