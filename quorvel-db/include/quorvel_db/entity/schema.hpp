#pragma once

#include <openapi/openapi.hpp>
#include <orm/model.hpp>

#include <span>

namespace quorvel_db::entity {

// The documentation schema of a row, from its column list: an object with one property per
// column, named by the column; 16- and 32-bit integers as "int32", 64-bit ones as "int64",
// texts as strings, arrays of those; a nullable column in the nullable form and not
// required, every other column required, in column order.
openapi::Schema row_schema(std::span<const orm::ColumnInfo> columns);

}  // namespace quorvel_db::entity
