#pragma once

#include <openapi/openapi.hpp>

// The operation entry of POST "/api/v2/events".
namespace api::events::operations {

struct post {
  // "post": a required JSON body, the envelope, which brings in its tagged events and their
  // payloads; 200 with a plain-text (empty) answer, and the refusals.
  static openapi::Operation describe(openapi::SchemaList& refs);
};

}  // namespace api::events::operations
