#pragma once

#include <openapi/openapi.hpp>

#include <string>
#include <string_view>

// The documentation components that every part of the API description refers to: the
// primitive integers and text, and the shared enumerations.
namespace shared_types::doc {

// One component of the document: its name and how its schema is built.
struct Component {
  std::string_view name;
  openapi::Schema (*compose)();

  // {"$ref": "#/components/schemas/<name>"}
  openapi::Schema ref() const { return openapi::Schema::reference(name); }
  // {"oneOf": [{"type": "null"}, ref()]}
  openapi::Schema nullable_ref() const { return openapi::Schema::nullable(ref()); }
  // Appends (name, schema) to a component list.
  void add_to(openapi::SchemaList& out) const { out.emplace_back(std::string(name), compose()); }
};

// The primitives. The document does not tell 8-, 16- and 32-bit integers apart: all three
// are "int32"; "u64" is an "int64" with the minimum 0.
extern const Component i8;
extern const Component i16;
extern const Component i32;
extern const Component i64;
extern const Component u64;
extern const Component String;

// The shared enumerations as string enumerations of their JSON texts, in declaration order:
// "Event.Status" (EventStatus), "Event.Type" (EventType), "Car.Scale" (Scale), "TextStyle".
extern const Component event_status;
extern const Component event_type;
extern const Component scale;
extern const Component text_style;

}  // namespace shared_types::doc
