/*
 * Turns a Document into JSON text by walking the model and sending keys and values to one
 * json::writer. to_json opens the root object and passes that writer to helpers for the info
 * block, the operations and the component schemas, so the text grows front to back in a single
 * string. A helper such as write_schema writes a bare value, and its caller must have written the
 * key or opened the array first. The order of the statements is the order of members in the
 * output, so moving a line changes the text.
 */
#include <json/writer.hpp>

#include "openapi/openapi.hpp"

namespace openapi {
namespace {

std::string_view type_name(Type t) {
  switch (t) {
    case Type::null: return "null";
    case Type::boolean: return "boolean";
    case Type::integer: return "integer";
    case Type::number: return "number";
    case Type::string: return "string";
    case Type::array: return "array";
    case Type::object: return "object";
  }
  return "null";
}

void write_example(json::writer& w, const Example& e) {
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Decided at compile time for each alternative, so w.value is never instantiated for
        // nullptr_t.
        if constexpr (std::is_same_v<V, std::nullptr_t>)
          w.null();
        else
          w.value(v);
      },
      e);
}

// An empty list writes neither key nor array, so the member is absent instead of being [].
void write_strings(json::writer& w, std::string_view name, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(name).begin_array();
  for (const auto& s : list) w.value(s);
  w.end_array();
}

// Declared ahead because write_schemas and write_schema_map call write_schema, which calls them in
// turn.
void write_schema(json::writer& w, const Schema& s);

void write_schemas(json::writer& w, std::string_view name, const std::vector<Schema>& list) {
  if (list.empty()) return;
  w.key(name).begin_array();
  for (const auto& s : list) write_schema(w, s);
  w.end_array();
}

void write_schema_map(json::writer& w, const SortedMap<Schema>& map) {
  w.begin_object();
  for (const auto& [name, schema] : map) {
    w.key(name);
    write_schema(w, schema);
  }
  w.end_object();
}

void write_schema(json::writer& w, const Schema& s) {
  // Tests whether the boolean is set, not its value: a set false is written as a bare false. Such
  // a schema has no object form, so its other fields are not written.
  if (s.boolean) {
    w.value(*s.boolean);
    return;
  }
  w.begin_object();
  if (s.ref) w.key("$ref").value(*s.ref);
  if (s.description) w.key("description").value(*s.description);
  write_schemas(w, "oneOf", s.one_of);
  write_schemas(w, "allOf", s.all_of);
  // {string} gives "type":"string", while {string, null} gives "type":["string","null"]. With no
  // type, as in a plain reference, the member is left out.
  if (s.type.size() == 1) {
    w.key("type").value(type_name(s.type.front()));
  } else if (!s.type.empty()) {
    w.key("type").begin_array();
    for (Type t : s.type) w.value(type_name(t));
    w.end_array();
  }
  if (s.format) w.key("format").value(*s.format);
  if (s.pattern) w.key("pattern").value(*s.pattern);
  // Nested schemas are written in place, but a $ref is written as text and not followed, so
  // components that refer to each other cause no endless recursion.
  if (s.items) {
    w.key("items");
    write_schema(w, *s.items);
  }
  write_schemas(w, "prefixItems", s.prefix_items);
  write_strings(w, "required", s.required);
  if (!s.properties.empty()) {
    w.key("properties");
    write_schema_map(w, s.properties);
  }
  if (s.additional_properties) {
    w.key("additionalProperties");
    write_schema(w, *s.additional_properties);
  }
  write_strings(w, "enum", s.enum_values);
  // These test presence, so a bound of 0 is still written, as "minimum":0.
  if (s.maximum) w.key("maximum").value(*s.maximum);
  if (s.minimum) w.key("minimum").value(*s.minimum);
  if (s.max_items) w.key("maxItems").value(*s.max_items);
  if (s.min_items) w.key("minItems").value(*s.min_items);
  if (!s.examples.empty()) {
    w.key("examples").begin_array();
    for (const auto& e : s.examples) write_example(w, e);
    w.end_array();
  }
  w.end_object();
}

// Unlike write_schema, this writes its own key.
void write_content(json::writer& w, const Content& content) {
  w.key("content").begin_object();
  for (const auto& [media_type, media] : content) {
    w.key(media_type).begin_object().key("schema");
    write_schema(w, media.schema);
    w.end_object();
  }
  w.end_object();
}

void write_parameter(json::writer& w, const Parameter& p) {
  w.begin_object();
  w.key("name").value(p.name);
  w.key("in").value(p.in == ParameterIn::path ? "path" : "query");
  if (p.description) w.key("description").value(*p.description);
  // OpenAPI requires every path parameter to be required.
  w.key("required").value(p.required || p.in == ParameterIn::path);
  w.key("schema");
  write_schema(w, p.schema);
  // An example that holds null gives "example":null; an unset one gives no member.
  if (p.example) {
    w.key("example");
    write_example(w, *p.example);
  }
  w.end_object();
}

void write_operation(json::writer& w, const Operation& op) {
  w.begin_object();
  if (op.description) w.key("description").value(*op.description);
  if (op.operation_id) w.key("operationId").value(*op.operation_id);
  if (!op.parameters.empty()) {
    w.key("parameters").begin_array();
    for (const auto& p : op.parameters) write_parameter(w, p);
    w.end_array();
  }
  if (op.request_body) {
    w.key("requestBody").begin_object();
    if (op.request_body->description) w.key("description").value(*op.request_body->description);
    write_content(w, op.request_body->content);
    w.key("required").value(op.request_body->required);
    w.end_object();
  }
  w.key("responses").begin_object();
  for (const auto& [status, response] : op.responses) {
    w.key(status).begin_object();
    w.key("description").value(response.description);
    if (!response.content.empty()) write_content(w, response.content);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

void write_info(json::writer& w, const Info& info) {
  w.begin_object();
  w.key("title").value(info.title);
  if (info.description) w.key("description").value(*info.description);
  if (info.contact) w.key("contact").begin_object().key("name").value(info.contact->name).end_object();
  if (info.license) {
    w.key("license").begin_object().key("name").value(info.license->name);
    if (info.license->identifier) w.key("identifier").value(*info.license->identifier);
    w.end_object();
  }
  w.key("version").value(info.version);
  w.end_object();
}

}  // namespace

std::string to_json(const Document& doc) {
  std::string out;
  json::writer w(out);
  w.begin_object();
  w.key("openapi").value(openapi_version);
  w.key("info");
  write_info(w, doc.info);
  w.key("paths").begin_object();
  for (const auto& [path, item] : doc.paths) {
    w.key(path).begin_object();
    // Operations come out in enumerator order, whatever order they were added in. The cast needs
    // the Method values to run from 0 to method_count - 1 without gaps.
    for (std::size_t i = 0; i < method_count; ++i) {
      const auto m = static_cast<Method>(i);
      if (const Operation* op = item.get(m)) {
        w.key(method_name(m));
        write_operation(w, *op);
      }
    }
    w.end_object();
  }
  w.end_object();
  if (!doc.components.schemas.empty()) {
    w.key("components").begin_object().key("schemas");
    write_schema_map(w, doc.components.schemas);
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace openapi
