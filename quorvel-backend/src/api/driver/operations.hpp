#pragma once

#include <openapi/openapi.hpp>

// The operation entries of the three driver endpoints.
namespace api::driver::operations {

struct get_by_id {
  // "get_by_id": the path parameter "driver", an id; 200, 400, 404.
  static openapi::Operation operation();
};

struct get_by_name {
  // "get_by_name": the path parameter "driver", a name; 200, 400, 404.
  static openapi::Operation operation();
  // The list of all three driver routes: "entity.drivers.Driver".
  static void schemas(openapi::SchemaList& out);
};

struct get_all {
  // "get_all": no parameters; 200 with an array of drivers.
  static openapi::Operation operation();
};

}  // namespace api::driver::operations
