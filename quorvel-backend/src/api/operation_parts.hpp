#pragma once

#include "wire_schema.hpp"

#include <http/query.hpp>
#include <openapi/openapi.hpp>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Building blocks of the operation entries that stand beside each area's endpoints.
namespace api::operation_parts {

// What the document says of one key of a query record: its description and, for a key it
// shows otherwise than its field's type would, how.
struct QueryKey {
  std::string_view name;
  std::string description;
  wire_schema::SchemaFn shown_with = nullptr;
};

// Describes the query string that `record` reads: its keys as parameters, appended to the
// operation's, and the "400" answer of the reader that refuses it. The parameters are in
// record order: the name and whether it is required as the record reads the key, the schema
// of the field's type (a list as an array of it) unless the key is shown otherwise, the
// description from `keys`. The paging keys are "page" and "limit", with the values the
// handlers take and the values used when the key is absent as examples; "last", which a
// query may give but which changes no answer, is not shown. A key of the record that `keys`
// does not describe, or a described key that the record lacks, throws std::logic_error.
void add_query(openapi::Operation& op, std::span<const http::query::Spec> record, std::vector<QueryKey> keys,
               openapi::SchemaList& refs);
template <class T>
void add_query(openapi::Operation& op, const http::query::Record<T>& record, std::vector<QueryKey> keys,
               openapi::SchemaList& refs) {
  add_query(op, record.specs(), std::move(keys), refs);
}

// A path parameter, always required.
openapi::Parameter path(std::string name, std::string description, openapi::Schema schema);

// An operation with its id and a "200" "Success" answer of `media_type`.
openapi::Operation operation(std::string id, openapi::Schema success, std::string_view media_type = "application/json");
// Adds the answer of `status`: plain text with a string schema.
void add_plain_text(openapi::Operation& op, std::string status, std::string description);
// Adds the answer of `status` that is sent without a Content-Type: no content is described,
// and `description` gives its text.
void add_without_content(openapi::Operation& op, std::string status, std::string description);
// Adds the "400" "Bad input" answer, plain text.
void add_bad_input(openapi::Operation& op);
// Adds the "404" answer of the handlers' own lookups: "Not Found", without a Content-Type.
void add_not_found(openapi::Operation& op);

}  // namespace api::operation_parts
