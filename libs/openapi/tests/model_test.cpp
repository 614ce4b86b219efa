/*
 * Checks the document model by itself, without writing JSON: how the two map types order and
 * replace keys, how a Document merges schemas and operations, and what the Schema builders
 * produce. Each test builds its own values, so the tests share no state and can run in any order.
 * The helper keys turns a map into a list of names, which lets one comparison cover both the
 * content and the order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openapi/openapi.hpp"

namespace {

using openapi::Method;
using openapi::Operation;
using openapi::Schema;
using openapi::Type;

// Needs only iteration over key and value pairs, so it serves both map types as well as a schema's
// properties, and it keeps the map's own order.
template <class Map>
std::vector<std::string> keys(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Only the id is set, which is enough to tell which operation is left after a merge.
Operation op(std::string id) {
  Operation o;
  o.operation_id = std::move(id);
  return o;
}

TEST(OpenapiMaps, SortedMapUsesByteOrder) {
  openapi::SortedMap<int> m;
  // Upper case before "_" before lower case, "." before letters, digits one by one,
  // and bytes above 0x7f after ASCII.
  for (const char* k :
       {"i8", "entity.best.Best", "Pagination", "\xc3\xa9", "TvData", "i64", "PaginatedResult_Vec_entity.laps.Lap",
        "Event.Status", "EventExtended", "_x", "404", "200", "400"}) {
    m.insert(k, 0);
  }
  // The first differing byte decides. "Event.Status" precedes "EventExtended" because "." is 0x2e
  // and "E" is 0x45, and "i64" precedes "i8" because "6" is below "8", with no regard to 64 being
  // the larger number. Comparing bytes as signed char would put "\xc3\xa9" first instead of last.
  EXPECT_EQ(keys(m), (std::vector<std::string>{"200", "400", "404", "Event.Status", "EventExtended",
                                               "PaginatedResult_Vec_entity.laps.Lap", "Pagination", "TvData", "_x",
                                               "entity.best.Best", "i64", "i8", "\xc3\xa9"}));
}

TEST(OpenapiMaps, InsertReplacesValue) {
  openapi::SortedMap<int> sorted;
  sorted.insert("b", 1);
  sorted.insert("a", 2);
  sorted.insert("b", 3);
  EXPECT_EQ(keys(sorted), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*sorted.find("b"), 3);

  // An insertion-ordered map keeps a replaced key where it first came.
  openapi::InsertionMap<int> ordered;
  ordered.insert("text/plain", 1);
  ordered.insert("application/json", 2);
  ordered.insert("text/plain", 3);
  EXPECT_EQ(keys(ordered), (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_EQ(*ordered.find("text/plain"), 3);
  EXPECT_EQ(ordered.find("missing"), nullptr);
}

TEST(OpenapiDocument, LaterComponentReplacesEarlier) {
  // Both schemas get the same six fields with the same types, so they differ only in the order of
  // "required". That difference lets the equality check below tell which one was kept.
  Schema track_best = Schema::object();
  Schema driver_best = Schema::object();
  for (const char* f : {"track", "sector", "event", "lap", "driver", "time"}) {
    track_best.property(f, Schema::integer("int32"), true);
  }
  for (const char* f : {"track", "sector", "driver", "event", "lap", "time"}) {
    driver_best.property(f, Schema::integer("int32"), true);
  }
  openapi::Document doc;
  doc.add_schema("entity.best.Best", track_best);
  // Replaces a schema added earlier by add_schema, and also repeats "i64" within one list.
  doc.add_schemas(
      {{"i64", Schema::integer("int64")}, {"entity.best.Best", driver_best}, {"i64", Schema::integer("int64")}});
  // Here both versions stand in the same list, and the last one must win.
  doc.add_schemas({{"A", Schema::string()}, {"entity.best.Best", track_best}, {"entity.best.Best", driver_best}});

  EXPECT_EQ(keys(doc.components.schemas), (std::vector<std::string>{"A", "entity.best.Best", "i64"}));
  const Schema* best = doc.components.schemas.find("entity.best.Best");
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(*best, driver_best);
  EXPECT_EQ(best->required, (std::vector<std::string>{"track", "sector", "driver", "event", "lap", "time"}));
  // Properties are kept by name, not by field order.
  EXPECT_EQ(keys(best->properties), (std::vector<std::string>{"driver", "event", "lap", "sector", "time", "track"}));
}

TEST(OpenapiDocument, OperationsMergePerMethod) {
  openapi::Document doc;
  doc.add_operation("/api/v2/events", Method::post, op("post"));
  doc.add_operation("/api/v2/drivers", Method::get, op("get_all"));
  doc.add_operation("/api/v2/events", Method::get, op("get_event"));

  // The path already has post and get. Merging put and get into it must keep post, add put and
  // replace get.
  openapi::PathItem extra;
  extra.set(Method::put, op("put"));
  extra.set(Method::get, op("get_event_again"));
  doc.add_path("/api/v2/events", extra);
  // A path not seen before is created from the item, and it sorts first although it was added
  // last.
  doc.add_path("/api/v2/a", extra);

  EXPECT_EQ(keys(doc.paths), (std::vector<std::string>{"/api/v2/a", "/api/v2/drivers", "/api/v2/events"}));
  const openapi::PathItem* events = doc.paths.find("/api/v2/events");
  ASSERT_NE(events, nullptr);
  ASSERT_NE(events->get(Method::post), nullptr);
  EXPECT_EQ(events->get(Method::post)->operation_id, "post");
  ASSERT_NE(events->get(Method::put), nullptr);
  // A method given again replaces that method's operation only.
  EXPECT_EQ(events->get(Method::get)->operation_id, "get_event_again");
  EXPECT_EQ(events->get(Method::delete_), nullptr);
  EXPECT_EQ(doc.paths.find("/api/v2/drivers")->get(Method::post), nullptr);
}

TEST(OpenapiSchema, Forms) {
  EXPECT_EQ(Schema::reference("i16").ref, "#/components/schemas/i16");

  // Nullable: a reference is wrapped in oneOf with null first; an inline schema widens its type.
  const Schema nref = Schema::nullable(Schema::reference("i64"));
  // Stops the test on a wrong size, since the next lines index both elements.
  ASSERT_EQ(nref.one_of.size(), 2u);
  EXPECT_EQ(nref.one_of[0], Schema::of(Type::null));
  EXPECT_EQ(nref.one_of[1], Schema::reference("i64"));
  EXPECT_TRUE(nref.type.empty());

  const Schema nint = Schema::nullable(Schema::integer("int32"));
  EXPECT_EQ(nint.type, (std::vector<Type>{Type::integer, Type::null}));
  EXPECT_EQ(nint.format, "int32");
  // Making a schema nullable twice changes nothing: the type stays {integer, null} and gains no
  // second null.
  EXPECT_EQ(Schema::nullable(nint), nint);

  const Schema narr = Schema::nullable(Schema::array(Schema::integer("int32")));
  EXPECT_EQ(narr.type, (std::vector<Type>{Type::array, Type::null}));
  ASSERT_TRUE(narr.items);
  EXPECT_EQ(*narr.items, Schema::integer("int32"));

  // An enumeration would refuse null even with a widened type, so it is wrapped.
  const Schema nenum = Schema::nullable(Schema::string_enum({"a"}));
  EXPECT_EQ(nenum.one_of.size(), 2u);

  const Schema pair = Schema::tuple({Schema::integer("int32"), Schema::integer("int32")});
  EXPECT_EQ(pair.type, (std::vector<Type>{Type::array}));
  // The two positions live in prefix_items, and an items schema of false refuses any element after
  // them.
  ASSERT_TRUE(pair.items);
  EXPECT_EQ(*pair.items, Schema::constant(false));
  EXPECT_EQ(pair.prefix_items.size(), 2u);

  // A property given twice keeps one entry in "required".
  Schema o = Schema::object();
  o.property("b", Schema::string(), true).property("a", Schema::string(), false).property("b", Schema::string(), true);
  EXPECT_EQ(o.required, (std::vector<std::string>{"b"}));
  EXPECT_EQ(keys(o.properties), (std::vector<std::string>{"a", "b"}));

  // Copies are deep.
  Schema outer = Schema::array(Schema::string());
  // A change to the copy's nested items must not show in the original, which it would if both
  // shared one items object.
  Schema copy = outer;
  copy.items->format = "x";
  EXPECT_FALSE(outer.items->format.has_value());
}

}  // namespace
