/*
 * Defines the shared documentation components as pairs of a name and a schema builder. The
 * primitives use the small builders here, several sharing one; the enumerations take both halves
 * from wire_schema, which derives them from their JSON descriptions. A constant stores a function
 * pointer, so its schema is built when compose() is called.
 */
#include "shared_types_doc.hpp"

#include "shared_types/values.hpp"

namespace shared_types {

namespace {

using openapi::Schema;

Schema int32() { return Schema::integer("int32"); }
Schema int64() { return Schema::integer("int64"); }
Schema uint64() { return Schema::integer("int64").with_minimum(0); }

}  // namespace

namespace doc {

const Component i8{"i8", int32};
const Component i16{"i16", int32};
const Component i32{"i32", int32};
const Component i64{"i64", int64};
const Component u64{"u64", uint64};
const Component String{"String", Schema::string};

const Component event_status{wire_schema::component_name<EventStatus>(), wire_schema::component_schema<EventStatus>};
const Component event_type{wire_schema::component_name<EventType>(), wire_schema::component_schema<EventType>};
const Component scale{wire_schema::component_name<Scale>(), wire_schema::component_schema<Scale>};
const Component text_style{wire_schema::component_name<TextStyle>(), wire_schema::component_schema<TextStyle>};

}  // namespace doc

}  // namespace shared_types
