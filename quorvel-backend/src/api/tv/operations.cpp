#include "api/tv/operations.hpp"

#include "api/operation_parts.hpp"
#include "api/tv/tv.hpp"
#include "wire_schema.hpp"

namespace api::tv {

openapi::Operation operations::tv_data::describe(openapi::SchemaList& refs) {
  return operation_parts::operation("tv_data", wire_schema::of<TvData>(refs));
}

}  // namespace api::tv
