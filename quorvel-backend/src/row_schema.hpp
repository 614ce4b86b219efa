#pragma once

// The API document's components of the table rows, derived from the entities' column lists
// (those that read and write the rows), so that a column added to a Model shows in the
// document without a second edit. The entities describe rows; what the document names them
// is said here, where the document is put together. wire_schema::of<M> gives such a Model
// as its component.

#include "int16_schema.hpp"

#include <quorvel_db/entity/driver_best.hpp>
#include <quorvel_db/entity/drivers.hpp>
#include <quorvel_db/entity/event_best.hpp>
#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>
#include <quorvel_db/entity/seasons.hpp>
#include <quorvel_db/entity/track_best.hpp>
#include <quorvel_db/entity/tracks.hpp>
#include <openapi/openapi.hpp>
#include <orm/model.hpp>

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace row_schema {

namespace detail {

inline openapi::Schema value_schema(orm::SqlType type) {
  using openapi::Schema;
  using orm::SqlType;
  switch (type) {
    case SqlType::smallint: return int16_schema();
    case SqlType::integer: return Schema::integer("int32");
    case SqlType::bigint: return Schema::integer("int64");
    case SqlType::text:
    case SqlType::varchar: return Schema::string();
    case SqlType::smallint_array: return Schema::array(int16_schema());
    case SqlType::integer_array: return Schema::array(Schema::integer("int32"));
    case SqlType::bigint_array: return Schema::array(Schema::integer("int64"));
  }
  return Schema::string();
}

}  // namespace detail

// The schema of a row, from its column list: an object with one property per column, named
// by the column; 16- and 32-bit integers as "int32" (16-bit ones within their bounds), 64-bit
// ones as "int64", texts as strings, arrays of those; a nullable column in the nullable form
// and not required, every other column required, in column order. No row refers to another
// component.
inline openapi::Schema of_columns(std::span<const orm::ColumnInfo> columns) {
  using openapi::Schema;
  Schema s = Schema::object();
  for (const orm::ColumnInfo& c : columns) {
    Schema value = detail::value_schema(c.type);
    s.property(std::string(c.name), c.nullable ? Schema::nullable(std::move(value)) : std::move(value), !c.nullable);
  }
  return s;
}

// The component name of each entity Model the document shows.
template <class M>
struct component {};
template <>
struct component<quorvel_db::entity::drivers::Model> {
  static constexpr std::string_view name = "entity.drivers.Driver";
};
template <>
struct component<quorvel_db::entity::tracks::Model> {
  static constexpr std::string_view name = "entity.tracks.Track";
};
template <>
struct component<quorvel_db::entity::seasons::Model> {
  static constexpr std::string_view name = "entity.seasons.Season";
};
template <>
struct component<quorvel_db::entity::events::Model> {
  static constexpr std::string_view name = "entity.events.Event";
};
template <>
struct component<quorvel_db::entity::laps::Model> {
  static constexpr std::string_view name = "entity.laps.Lap";
};
// The two best-time rows share one name: the document holds the one added last.
template <>
struct component<quorvel_db::entity::track_best::Model> {
  static constexpr std::string_view name = "entity.best.Best";
};
template <>
struct component<quorvel_db::entity::driver_best::Model> {
  static constexpr std::string_view name = "entity.best.Best";
};
template <>
struct component<quorvel_db::entity::event_best::Model> {
  static constexpr std::string_view name = "entity.best.EventBest";
};

// An entity Model the document has a component for.
template <class M>
concept row = requires {
  component<M>::name;
};

// M's component: the schema of its columns.
template <row M>
openapi::Schema compose() {
  return of_columns(orm::columns_of<M>);
}

}  // namespace row_schema
