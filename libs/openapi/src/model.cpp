/*
 * Builds the parts of an OpenAPI document in memory. The static functions of Schema and Response
 * make a fresh value holding just the members that a given form needs, and the chained setters
 * then refine a schema in place. Document gathers the results into its key-sorted maps, where a
 * later schema replaces an earlier one of the same name, while operations under one path are
 * combined method by method.
 */
#include <algorithm>

#include "openapi/openapi.hpp"

namespace openapi {

// The name is appended as it stands and not looked up, so a reference can be made before its
// component is added. "Row" gives "#/components/schemas/Row".
Schema Schema::reference(std::string_view component) {
  Schema s;
  s.ref = std::string(component_prefix) + std::string(component);
  return s;
}

Schema Schema::of(Type t, std::optional<std::string> format) {
  Schema s;
  s.type = {t};
  s.format = std::move(format);
  return s;
}

Schema Schema::constant(bool value) {
  Schema s;
  s.boolean = value;
  return s;
}

Schema Schema::array(Schema items) {
  Schema s = of(Type::array);
  s.items = std::move(items);
  return s;
}

Schema Schema::tuple(std::vector<Schema> elements) {
  Schema s = of(Type::array);
  // Beside prefixItems, "items" governs only the elements after the listed ones, so false bars any
  // further element.
  s.items = constant(false);
  s.prefix_items = std::move(elements);
  return s;
}

Schema Schema::object() { return of(Type::object); }

Schema Schema::string_enum(std::vector<std::string> values) {
  Schema s = of(Type::string);
  s.enum_values = std::move(values);
  return s;
}

Schema Schema::one_of_these(std::vector<Schema> schemas) {
  Schema s;
  s.one_of = std::move(schemas);
  return s;
}

Schema Schema::all_of_these(std::vector<Schema> schemas) {
  Schema s;
  s.all_of = std::move(schemas);
  return s;
}

// A plain string schema becomes "type": ["string", "null"] and keeps its other members. One that
// already lists null comes back unchanged.
Schema Schema::nullable(Schema schema) {
  // A reference or a composition has no type to widen, and an enumeration would still
  // refuse null: those are wrapped instead.
  if (schema.ref || schema.boolean || schema.type.empty() || !schema.enum_values.empty()) {
    return one_of_these({of(Type::null), std::move(schema)});
  }
  if (std::find(schema.type.begin(), schema.type.end(), Type::null) == schema.type.end()) {
    schema.type.push_back(Type::null);
  }
  return schema;
}

Schema& Schema::property(std::string name, Schema schema, bool is_required) {
  // The name is entered once, so replacing a required property keeps its first place in the list.
  // This has to come before the insert below, which moves the name away.
  if (is_required && std::find(required.begin(), required.end(), name) == required.end()) {
    required.push_back(name);
  }
  properties.insert(std::move(name), std::move(schema));
  return *this;
}

// Like the other setters, this returns the schema itself for chaining. Called on a temporary, the
// result must be copied within the same expression.
Schema& Schema::with_format(std::string f) {
  format = std::move(f);
  return *this;
}
Schema& Schema::with_pattern(std::string p) {
  pattern = std::move(p);
  return *this;
}
Schema& Schema::with_description(std::string d) {
  description = std::move(d);
  return *this;
}
Schema& Schema::with_minimum(std::int64_t v) {
  minimum = v;
  return *this;
}
Schema& Schema::with_maximum(std::int64_t v) {
  maximum = v;
  return *this;
}
Schema& Schema::with_min_items(std::uint64_t v) {
  min_items = v;
  return *this;
}
Schema& Schema::with_max_items(std::uint64_t v) {
  max_items = v;
  return *this;
}
// Adds to the list, so repeated calls collect examples where the other setters overwrite.
Schema& Schema::with_example(Example e) {
  examples.push_back(std::move(e));
  return *this;
}

Response Response::with(std::string description, std::string media_type, Schema schema) {
  Response r;
  r.description = std::move(description);
  r.content.insert(std::move(media_type), MediaType{std::move(schema)});
  return r;
}

Response Response::without_content(std::string description) {
  Response r;
  r.description = std::move(description);
  return r;
}

std::string_view method_name(Method m) {
  switch (m) {
    case Method::get: return "get";
    case Method::put: return "put";
    case Method::post: return "post";
    case Method::delete_: return "delete";
    case Method::options: return "options";
    case Method::head: return "head";
    case Method::patch: return "patch";
    case Method::trace: return "trace";
  }
  // Reached only by a value outside the enumerators, as every one of them returns above.
  return "get";
}

// Methods that `other` lacks are left alone: merging an item with only post into one with only get
// leaves both.
void PathItem::merge(PathItem other) {
  for (std::size_t i = 0; i < method_count; ++i) {
    if (other.ops_[i]) ops_[i] = std::move(other.ops_[i]);
  }
}

bool PathItem::empty() const {
  return std::none_of(ops_.begin(), ops_.end(), [](const auto& op) { return op.has_value(); });
}

void Document::add_schema(std::string name, Schema schema) {
  components.schemas.insert(std::move(name), std::move(schema));
}

void Document::add_schemas(const SchemaList& list) {
  for (const auto& [name, schema] : list) add_schema(name, schema);
}

void Document::add_operation(std::string path, Method m, Operation op) {
  // The reference returned for the path is used at once, since a later insertion into the map may
  // move its entries.
  paths.get_or_insert(std::move(path)).set(m, std::move(op));
}

void Document::add_path(std::string path, PathItem item) {
  paths.get_or_insert(std::move(path)).merge(std::move(item));
}

}  // namespace openapi
