#include "api/tv/operations.hpp"

#include "api/operation_parts.hpp"
#include "api/tv/tv.hpp"

namespace entity = quorvel_db::entity;

namespace api::tv {

namespace {

using openapi::Schema;
namespace drivers = entity::drivers;
namespace events = entity::events;
namespace laps = entity::laps;
namespace tracks = entity::tracks;
using shared_types::CompactEventState;

Schema tv_data_schema() {
  Schema s = Schema::object();
  s.property("track", Schema::reference(tracks::Model::schema_name), true);
  s.property("drivers", operation_parts::array_of(drivers::Model::schema_name), true);
  s.property("event", Schema::reference(events::Model::schema_name), true);
  s.property("event_state", Schema::reference(wire_schema::component_name<CompactEventState>()), true);
  s.property("laps", operation_parts::array_of(laps::Model::schema_name), true);
  return s;
}

}  // namespace

openapi::Operation operations::tv_data::operation() {
  return operation_parts::operation("tv_data", Schema::reference("TvData"));
}

void operations::tv_data::schemas(openapi::SchemaList& out) {
  out.emplace_back("TvData", tv_data_schema());
  out.emplace_back(tracks::Model::schema_name, tracks::Model::compose());
  out.emplace_back(drivers::Model::schema_name, drivers::Model::compose());
  out.emplace_back(events::Model::schema_name, events::Model::compose());
  wire_schema::of<CompactEventState>(out);
  out.emplace_back(laps::Model::schema_name, laps::Model::compose());
}

}  // namespace api::tv
