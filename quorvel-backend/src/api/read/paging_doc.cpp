// The documentation of the paged answer, compiled once for each kind of row it pages.

#include "api/read/paging.hpp"

#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>

namespace entity = quorvel_db::entity;

namespace api::read {

// The name of the generic type with its argument, a list of rows: "PaginatedResult_Vec_"
// and the row's component name.
template <class Row>
std::string PaginatedResult<Row>::schema_name() {
  return "PaginatedResult_Vec_" + std::string(Row::schema_name);
}

// "data" holds a full copy of the row schema rather than a reference to its component.
template <class Row>
openapi::Schema PaginatedResult<Row>::compose() {
  openapi::Schema s = openapi::Schema::object();
  s.property("data", openapi::Schema::array(Row::compose()), true);
  s.property("pagination", openapi::Schema::reference(wire_schema::component_name<shared_types::Pagination>()), true);
  return s;
}

template <class Row>
void PaginatedResult<Row>::schemas(openapi::SchemaList& out) {
  wire_schema::of<shared_types::Pagination>(out);
}

template struct PaginatedResult<entity::events::Model>;
template struct PaginatedResult<entity::laps::Model>;

}  // namespace api::read
