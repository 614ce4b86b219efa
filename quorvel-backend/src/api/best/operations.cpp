#include "api/best/operations.hpp"

#include "api/operation_parts.hpp"

#include <quorvel_db/entity/driver_best.hpp>
#include <quorvel_db/entity/event_best.hpp>
#include <quorvel_db/entity/track_best.hpp>

namespace api::best {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
namespace driver_best = quorvel_db::entity::driver_best;
namespace event_best = quorvel_db::entity::event_best;
namespace track_best = quorvel_db::entity::track_best;

// "count" is a plain inline integer without bounds, unlike the id parameters.
openapi::Parameter count() {
  return operation_parts::query("count", "Only return the fastest entry for the lap / each sector, defaults to false",
                                false, Schema::integer("int32"));
}

}  // namespace

openapi::Operation operations::get_track_best::operation() {
  openapi::Operation op =
      operation_parts::operation("get_track_best", operation_parts::array_of(track_best::Model::schema_name));
  op.parameters = {
      operation_parts::query("track", "Track ID, defaults to whichever Track last provided data", false,
                             prim::i16.ref()),
      count(),
  };
  return op;
}

void operations::get_track_best::schemas(openapi::SchemaList& out) {
  out.emplace_back(track_best::Model::schema_name, track_best::Model::compose());
}

openapi::Operation operations::get_driver_best::operation() {
  openapi::Operation op =
      operation_parts::operation("get_driver_best", operation_parts::array_of(driver_best::Model::schema_name));
  op.parameters = {
      operation_parts::query("track", "Track ID, if absent returns data for all tracks", false, prim::i16.ref()),
      operation_parts::query("event", "Event ID, if absent returns data for all events", false, prim::i64.ref()),
      operation_parts::query("driver", "Driver ID, if not supplied no data will be returned", true, prim::i16.ref()),
      count(),
  };
  return op;
}

void operations::get_driver_best::schemas(openapi::SchemaList& out) {
  out.emplace_back(driver_best::Model::schema_name, driver_best::Model::compose());
}

openapi::Operation operations::get_event_best::operation() {
  openapi::Operation op =
      operation_parts::operation("get_event_best", operation_parts::array_of(event_best::Model::schema_name));
  op.parameters = {
      operation_parts::query("event", "Event ID, if not supplied no data will be returned", true, prim::i64.ref()),
      count(),
  };
  operation_parts::add_bad_input(op);
  operation_parts::add_not_found(op);
  return op;
}

void operations::get_event_best::schemas(openapi::SchemaList& out) {
  out.emplace_back(event_best::Model::schema_name, event_best::Model::compose());
}

}  // namespace api::best
