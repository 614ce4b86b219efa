#pragma once

#include <openapi/openapi.hpp>

#include <cstdint>
#include <limits>

// How the API document shows a 16-bit signed integer, wherever one appears: the wire types'
// "i16" (wire_schema.hpp), the rows' smallint columns (row_schema.hpp) and the few written
// inline. OpenAPI's formats have no 16-bit width, so it is an "int32" with the bounds that
// every reader of such a value keeps to.
inline openapi::Schema int16_schema() {
  return openapi::Schema::integer("int32")
      .with_minimum(std::numeric_limits<std::int16_t>::min())
      .with_maximum(std::numeric_limits<std::int16_t>::max());
}
