#include "api/tv/operations.hpp"

#include "api/operation_parts.hpp"
#include "api/tv/tv.hpp"
#include "wire_schema.hpp"

namespace api::tv {

openapi::Operation operations::tv_data::describe(openapi::SchemaList& refs) {
  openapi::Operation op = operation_parts::operation("tv_data", wire_schema::of<TvData>(refs));
  // The intake makes a track active only once its row is stored, but a database without any
  // track leaves the server on track 0, which no row names.
  operation_parts::add_plain_text(
      op, "503", "No track is stored under the active track's id: \"Any set Track ID should be valid\"");
  return op;
}

}  // namespace api::tv
