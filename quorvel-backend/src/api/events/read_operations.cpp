#include "api/events/read_operations.hpp"

#include "api/operation_parts.hpp"
#include "api/events/read.hpp"
#include "api/read/paging.hpp"

#include <quorvel_db/entity/events.hpp>

namespace entity = quorvel_db::entity;

namespace api::events {

namespace {

using openapi::Schema;
namespace prim = shared_types::doc;
using Paged = read::PaginatedResult<entity::events::Model>;

// The event's own members beside "standings", pairs of driver id and points.
Schema event_extended() {
  Schema standings = Schema::object();
  const Schema pair = Schema::tuple({Schema::integer("int32"), Schema::integer("int32")});
  standings.property("standings", Schema::array(pair), true);
  return Schema::all_of_these({Schema::reference(entity::events::Model::schema_name), std::move(standings)});
}

}  // namespace

openapi::Operation operations::get_event::operation() {
  openapi::Operation op = operation_parts::operation("get_event", Schema::reference(Paged::schema_name()));
  op.parameters = {
      operation_parts::query("season", "Season ID, optional", false, prim::i16.ref()),
      operation_parts::query("driver", "Driver ID, optional", false, prim::i16.ref()),
      operation_parts::query("track", "Track ID, optional", false, prim::i16.ref()),
      operation_parts::page_parameter(),
      operation_parts::limit_parameter(),
  };
  return op;
}

void operations::get_event::schemas(openapi::SchemaList& out) {
  out.emplace_back(entity::events::Model::schema_name, entity::events::Model::compose());
  out.emplace_back(Paged::schema_name(), Paged::compose());
  Paged::schemas(out);
}

openapi::Operation operations::get_event_v3::operation() {
  openapi::Operation op =
      operation_parts::operation("get_event_v3", Schema::nullable(Schema::reference("EventExtended")));
  op.parameters = {operation_parts::query("id", "Event ID, required", true, prim::i64.ref())};
  return op;
}

void operations::get_event_v3::schemas(openapi::SchemaList& out) {
  out.emplace_back("EventExtended", event_extended());
  out.emplace_back(entity::events::Model::schema_name, entity::events::Model::compose());
}

}  // namespace api::events
