// The documentation schemas of the table rows, derived from the entity descriptions so that
// a column added to a Model shows in the document without a second edit.

#include "quorvel_db/entity/schema.hpp"

#include "quorvel_db/entity/driver_best.hpp"
#include "quorvel_db/entity/drivers.hpp"
#include "quorvel_db/entity/event_best.hpp"
#include "quorvel_db/entity/events.hpp"
#include "quorvel_db/entity/laps.hpp"
#include "quorvel_db/entity/seasons.hpp"
#include "quorvel_db/entity/track_best.hpp"
#include "quorvel_db/entity/tracks.hpp"

namespace quorvel_db::entity {

namespace {

using openapi::Schema;

// Maps a column type to its schema without regard to null, which row_schema adds. Smallint shares
// int32 with integer, so the narrower range of a 16-bit column does not show in the document.
Schema value_schema(orm::SqlType type) {
  using orm::SqlType;
  switch (type) {
    case SqlType::smallint:
    case SqlType::integer: return Schema::integer("int32");
    case SqlType::bigint: return Schema::integer("int64");
    case SqlType::text:
    case SqlType::varchar: return Schema::string();
    case SqlType::smallint_array:
    case SqlType::integer_array: return Schema::array(Schema::integer("int32"));
    case SqlType::bigint_array: return Schema::array(Schema::integer("int64"));
  }
  // A type without a case above ends here and is described as a string, so a new SqlType needs its
  // own case to be documented properly.
  return Schema::string();
}

// Ties a row type to row_schema: the column list is found from the type alone, so the compose
// functions below need no list of their own.
template <class M>
Schema compose_row() {
  return row_schema(orm::columns_of<M>);
}

}  // namespace

// Walks the columns in the order given, which becomes the order of the properties. For events,
// driver_ids is a nullable smallint array and becomes a nullable array of int32 that is not
// required, while id becomes a required int64. An empty list gives an object without properties.
Schema row_schema(std::span<const orm::ColumnInfo> columns) {
  Schema s = Schema::object();
  for (const orm::ColumnInfo& c : columns) {
    Schema value = value_schema(c.type);
    // The nullable flag is used twice: it wraps the value and, negated, sets the required
    // argument. Only one branch of the conditional runs, so value is moved from once.
    s.property(std::string(c.name), c.nullable ? Schema::nullable(std::move(value)) : std::move(value), !c.nullable);
  }
  return s;
}

// No row refers to another component: every column is written inline.
Schema drivers::Model::compose() { return compose_row<Model>(); }
void drivers::Model::schemas(openapi::SchemaList&) {}
Schema tracks::Model::compose() { return compose_row<Model>(); }
void tracks::Model::schemas(openapi::SchemaList&) {}
Schema seasons::Model::compose() { return compose_row<Model>(); }
void seasons::Model::schemas(openapi::SchemaList&) {}
Schema events::Model::compose() { return compose_row<Model>(); }
void events::Model::schemas(openapi::SchemaList&) {}
Schema laps::Model::compose() { return compose_row<Model>(); }
void laps::Model::schemas(openapi::SchemaList&) {}
Schema track_best::Model::compose() { return compose_row<Model>(); }
void track_best::Model::schemas(openapi::SchemaList&) {}
Schema driver_best::Model::compose() { return compose_row<Model>(); }
void driver_best::Model::schemas(openapi::SchemaList&) {}
Schema event_best::Model::compose() { return compose_row<Model>(); }
void event_best::Model::schemas(openapi::SchemaList&) {}

}  // namespace quorvel_db::entity
