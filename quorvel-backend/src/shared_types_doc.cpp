#include "shared_types_doc.hpp"

#include "shared_types/values.hpp"

#include <span>
#include <vector>

namespace shared_types {

namespace {

using openapi::Schema;

Schema int32() { return Schema::integer("int32"); }
Schema int64() { return Schema::integer("int64"); }
Schema uint64() { return Schema::integer("int64").with_minimum(0); }
// An unsigned integer written as JSON text.
Schema decimal_string() { return Schema::string().with_pattern("^[0-9]+$"); }

Schema enumeration(std::span<const std::string_view> texts) {
  return Schema::string_enum(std::vector<std::string>(texts.begin(), texts.end()));
}

}  // namespace

namespace doc {

const Component i8{"i8", int32};
const Component i16{"i16", int32};
const Component i32{"i32", int32};
const Component i64{"i64", int64};
const Component u64{"u64", uint64};
const Component String{"String", Schema::string};

const Component event_status{"Event.Status", [] { return enumeration(event_status_texts); }};
const Component event_type{"Event.Type", [] { return enumeration(event_type_texts); }};
const Component scale{"Car.Scale", [] { return enumeration(scale_texts); }};
const Component text_style{"TextStyle", [] { return enumeration(text_style_texts); }};

}  // namespace doc

// The live status refers to its two parts: "time" an "i64", "state" an "Event.Status".
Schema CompactEventState::compose() {
  Schema s = Schema::object();
  s.property("time", doc::i64.ref(), true);
  s.property("state", doc::event_status.ref(), true);
  return s;
}

void CompactEventState::schemas(openapi::SchemaList& out) {
  doc::i64.add_to(out);
  doc::event_status.add_to(out);
}

// Nothing is required: "page" and "limit" have defaults and "last" may be absent. The
// paged answers write all three as decimal strings ("last" also as null), so that is what
// the schema describes.
Schema Pagination::compose() {
  Schema s = Schema::object();
  s.property("page", decimal_string(), false);
  s.property("limit", decimal_string(), false);
  s.property("last", Schema::nullable(decimal_string()), false);
  return s;
}

// "Pagination" refers to no component; it still brings in "u64", so the component map keeps
// every component that clients of the document know.
void Pagination::schemas(openapi::SchemaList& out) {
  doc::u64.add_to(out);
  doc::u64.add_to(out);
}

}  // namespace shared_types
