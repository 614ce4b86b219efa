/*
 * Builds the OpenAPI entries of the three best-time lists. Each describe starts from an operation
 * that answers an array of the list's row model, then adds its query keys from the same record
 * that the handler parses with, together with a description of each. The schema list is handed
 * through to the calls that build schemas.
 */
#include "api/best/operations.hpp"

#include "api/best/best.hpp"
#include "api/operation_parts.hpp"
#include "int16_schema.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/driver_best.hpp>
#include <quorvel_db/entity/event_best.hpp>
#include <quorvel_db/entity/track_best.hpp>

#include <vector>

namespace api::best {

namespace {

using openapi::Schema;
using wire_schema::of;
namespace driver_best = quorvel_db::entity::driver_best;
namespace event_best = quorvel_db::entity::event_best;
namespace track_best = quorvel_db::entity::track_best;

// "count" is an inline integer, unlike the id parameters, which refer to "i16".
Schema inline_count(openapi::SchemaList&) { return int16_schema(); }
// Shared by the three entries, so that count reads the same in each. The limit is per sector, not
// for the whole answer: with sectors 0 to 3, count=2 gives up to 8 entries. A change to how
// fastest_per_sector treats 0 or negative numbers has to be made in this text too.
operation_parts::QueryKey count() {
  // What the handlers do with it: fastest_per_sector.
  return {"count",
          "At most this many of the fastest entries per sector (sector 0 is the lap), listed by sector and then by "
          "time; 0 returns none and a negative number every entry. Without count every entry is returned. A "
          "number, not a flag: count=true is refused with 400",
          inline_count};
}

}  // namespace

openapi::Operation operations::get_track_best::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_track_best", of<std::vector<track_best::Model>>(refs));
  // The keys carry the names of the fields in track_best_query, in the same order; keep the two in
  // step when a key is added or renamed.
  operation_parts::add_query(op, track_best_query,
                             {
                                 {"track", "Track ID, defaults to whichever Track last provided data"},
                                 count(),
                             },
                             refs);
  return op;
}

openapi::Operation operations::get_driver_best::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_driver_best", of<std::vector<driver_best::Model>>(refs));
  // Track and event are optional in DriverBestQuery, and the handler filters by them only when
  // they are present, hence "all tracks" and "all events". The driver is a plain integer there.
  operation_parts::add_query(op, driver_best_query,
                             {
                                 {"track", "Track ID, if absent returns data for all tracks"},
                                 {"event", "Event ID, if absent returns data for all events"},
                                 {"driver", "Driver ID, if not supplied no data will be returned"},
                                 count(),
                             },
                             refs);
  return op;
}

openapi::Operation operations::get_event_best::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("get_event_best", of<std::vector<event_best::Model>>(refs));
  operation_parts::add_query(op, event_best_query,
                             {
                                 {"event", "Event ID, if not supplied no data will be returned"},
                                 count(),
                             },
                             refs);
  // Of the three entries only this one lists a not-found answer, so a common helper would need a
  // case for it.
  operation_parts::add_not_found(op);
  return op;
}

}  // namespace api::best
