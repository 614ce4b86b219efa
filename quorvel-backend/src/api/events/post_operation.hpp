#pragma once

#include <openapi/openapi.hpp>

// The operation entry of POST "/api/v2/events": the operation, and the envelope with its twenty
// tagged events and their payloads as the components it brings in.
namespace api::events::operations {

struct post {
  // "post": a required JSON body, the envelope; 200 with a plain-text (empty) answer.
  static openapi::Operation operation();
  // "Interface.Wrapper", "i64", "Interface.Event.Type", then what the tagged event brings in.
  static void schemas(openapi::SchemaList& out);
};

}  // namespace api::events::operations
