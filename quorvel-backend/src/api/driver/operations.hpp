#pragma once

#include <openapi/openapi.hpp>

// The operation entries of the three driver endpoints.
namespace api::driver::operations {

struct get_by_id {
  // "get_by_id": the path parameter "driver", an id; 200 with the driver, 400, 404.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

struct get_by_name {
  // "get_by_name": the path parameter "driver", a name; 200 with the driver, 400, 404.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

struct get_all {
  // "get_all": no parameters; 200 with an array of drivers.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

}  // namespace api::driver::operations
