#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// OpenAPI 3.1 document model: plain values that are filled once at start-up and serialised once.
//
// Keyed maps (components, properties, paths, responses) are written in ascending byte order of
// their keys, whatever the order of insertion; "content" maps keep the order of insertion.
// Inserting under a key that is present replaces the value (in place, so an insertion-ordered
// map keeps the key's first position). Nothing is ever removed.
namespace openapi {

// Map from text to V with replace-on-insert. Sorted maps keep their entries in ascending byte
// order of the key (std::string compares as unsigned char), the others in insertion order.
template <class V, bool Sorted>
class BasicMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  // Stores `value` under `key`, replacing what was stored there.
  V& insert(std::string key, V value) {
    auto it = locate(key);
    if (it != items_.end() && it->first == key) {
      it->second = std::move(value);
      return it->second;
    }
    return items_.insert(it, value_type(std::move(key), std::move(value)))->second;
  }

  // The value under `key`, a default one inserted first when there is none.
  V& get_or_insert(std::string key) {
    auto it = locate(key);
    if (it != items_.end() && it->first == key) return it->second;
    return items_.insert(it, value_type(std::move(key), V{}))->second;
  }

  const V* find(std::string_view key) const {
    for (const auto& [k, v] : items_) {
      if (k == key) return &v;
    }
    return nullptr;
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  friend bool operator==(const BasicMap& a, const BasicMap& b) { return a.items_ == b.items_; }

 private:
  typename std::vector<value_type>::iterator locate(std::string_view key) {
    if constexpr (Sorted) {
      auto it = items_.begin();
      while (it != items_.end() && std::string_view(it->first) < key) ++it;
      return it;
    } else {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == key) return it;
      }
      return items_.end();
    }
  }

  std::vector<value_type> items_;
};

template <class V>
using SortedMap = BasicMap<V, true>;
template <class V>
using InsertionMap = BasicMap<V, false>;

// Owning pointer with value semantics, for the schemas nested in a schema.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return a.p_ ? (b.p_ && *a.p_ == *b.p_) : !b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// A JSON scalar as it appears in examples.
using Example = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

enum class Type { null, boolean, integer, number, string, array, object };

inline constexpr std::string_view component_prefix = "#/components/schemas/";

// A JSON Schema (2020-12, as OpenAPI 3.1 uses it). Either a boolean schema (`true`/`false`,
// when `boolean` is set, all other members ignored) or an object of the members below, written
// in the order they are declared; empty and unset members are left out.
struct Schema {
  std::optional<bool> boolean;
  std::optional<std::string> ref;  // full reference text, "#/components/schemas/" + name
  std::optional<std::string> description;
  std::vector<Schema> one_of;
  std::vector<Schema> all_of;
  std::vector<Type> type;  // one type is written as a string, several as a list
  std::optional<std::string> format;
  std::optional<std::string> pattern;  // a regular expression the text must match
  Box<Schema> items;
  std::vector<Schema> prefix_items;
  std::vector<std::string> required;  // in field order
  SortedMap<Schema> properties;
  Box<Schema> additional_properties;
  std::vector<std::string> enum_values;
  std::optional<std::int64_t> maximum;
  std::optional<std::int64_t> minimum;
  std::optional<std::uint64_t> max_items;
  std::optional<std::uint64_t> min_items;
  std::vector<Example> examples;

  bool operator==(const Schema&) const = default;

  // {"$ref": "#/components/schemas/<component>"}
  static Schema reference(std::string_view component);
  // {"type": t}, with a format when one is given.
  static Schema of(Type t, std::optional<std::string> format = std::nullopt);
  static Schema string() { return of(Type::string); }
  static Schema integer(std::string format) { return of(Type::integer, std::move(format)); }
  // The boolean schema `true` or `false`.
  static Schema constant(bool value);
  // {"type": "array", "items": items}
  static Schema array(Schema items);
  // {"type": "array", "items": false, "prefixItems": [...]}: exactly these elements.
  static Schema tuple(std::vector<Schema> elements);
  // {"type": "object"}; properties are added with property().
  static Schema object();
  // {"type": "string", "enum": [...]}
  static Schema string_enum(std::vector<std::string> values);
  static Schema one_of_these(std::vector<Schema> schemas);
  static Schema all_of_these(std::vector<Schema> schemas);
  // A value that may also be null: {"oneOf": [{"type": "null"}, ref]} for a reference,
  // otherwise the schema with "null" added to its "type".
  static Schema nullable(Schema schema);

  // Adds a property (replacing one of the same name); a required one is appended to "required".
  Schema& property(std::string name, Schema schema, bool is_required);
  Schema& with_format(std::string f);
  Schema& with_pattern(std::string p);
  Schema& with_description(std::string d);
  Schema& with_minimum(std::int64_t v);
  Schema& with_maximum(std::int64_t v);
  Schema& with_min_items(std::uint64_t v);
  Schema& with_max_items(std::uint64_t v);
  Schema& with_example(Example e);
};

// Ordered (component name, schema) pairs, as the schema-list functions of the API fill them.
using SchemaList = std::vector<std::pair<std::string, Schema>>;

enum class ParameterIn { query, path };

struct Parameter {
  std::string name;
  ParameterIn in = ParameterIn::query;
  std::optional<std::string> description;
  bool required = false;  // written for every parameter; a path parameter is always required
  Schema schema;
  std::optional<Example> example;

  bool operator==(const Parameter&) const = default;
};

struct MediaType {
  Schema schema;
  bool operator==(const MediaType&) const = default;
};

// Media type -> schema, in insertion order.
using Content = InsertionMap<MediaType>;

struct RequestBody {
  std::optional<std::string> description;
  Content content;
  bool required = false;
  bool operator==(const RequestBody&) const = default;
};

struct Response {
  std::string description;
  Content content;
  bool operator==(const Response&) const = default;

  // A response with one content entry.
  static Response with(std::string description, std::string media_type, Schema schema);
  // A response sent without a Content-Type: no "content" is written, the description alone
  // says what it holds.
  static Response without_content(std::string description);
};

struct Operation {
  std::optional<std::string> description;
  std::optional<std::string> operation_id;
  std::vector<Parameter> parameters;  // "parameters" is left out when empty
  std::optional<RequestBody> request_body;
  SortedMap<Response> responses;  // keyed by status code text
  bool operator==(const Operation&) const = default;
};

// Written in this order, which is the order OpenAPI lists them.
enum class Method { get, put, post, delete_, options, head, patch, trace };
inline constexpr std::size_t method_count = 8;
std::string_view method_name(Method m);

// At most one operation per method.
class PathItem {
 public:
  // Sets the operation of `m`, replacing one already there.
  void set(Method m, Operation op) { ops_[static_cast<std::size_t>(m)] = std::move(op); }
  const Operation* get(Method m) const {
    const auto& op = ops_[static_cast<std::size_t>(m)];
    return op ? &*op : nullptr;
  }
  // Takes over every operation of `other`; one of a method present here replaces it.
  void merge(PathItem other);
  bool empty() const;
  bool operator==(const PathItem&) const = default;

 private:
  std::array<std::optional<Operation>, method_count> ops_;
};

struct Contact {
  std::string name;
  bool operator==(const Contact&) const = default;
};

struct License {
  std::string name;
  std::optional<std::string> identifier;  // an SPDX expression
  bool operator==(const License&) const = default;
};

struct Info {
  std::string title;
  std::optional<std::string> description;
  std::optional<Contact> contact;
  std::optional<License> license;
  std::string version;
  bool operator==(const Info&) const = default;
};

struct Components {
  SortedMap<Schema> schemas;
  bool operator==(const Components&) const = default;
};

inline constexpr std::string_view openapi_version = "3.1.0";

struct Document {
  Info info;
  SortedMap<PathItem> paths;
  Components components;  // written only when it holds a schema

  // Stores a component schema; a schema already stored under the name is replaced.
  void add_schema(std::string name, Schema schema);
  // add_schema for each pair, in list order, so the last pair of a name wins.
  void add_schemas(const SchemaList& list);
  // Puts the operation under path and method, merging into the path's item when present.
  void add_operation(std::string path, Method m, Operation op);
  // Merges the item into the path's item when present, else inserts it.
  void add_path(std::string path, PathItem item);

  bool operator==(const Document&) const = default;
};

// The document as compact JSON text.
std::string to_json(const Document& doc);

}  // namespace openapi
