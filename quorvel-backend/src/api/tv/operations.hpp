#pragma once

#include <openapi/openapi.hpp>

// The operation entry of GET "/api/v2/tv_data".
namespace api::tv::operations {

struct tv_data {
  // "tv_data": no parameters; 200 with the "TvData".
  static openapi::Operation describe(openapi::SchemaList& refs);
};

}  // namespace api::tv::operations
