#pragma once

#include <openapi/openapi.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// Building blocks of the operation entries that stand beside each area's endpoints.
namespace api::operation_parts {

// A query parameter; `required` comes from whether the handler's value may be absent.
openapi::Parameter query(std::string name, std::string description, bool required, openapi::Schema schema);
// A path parameter, always required.
openapi::Parameter path(std::string name, std::string description, openapi::Schema schema);

// "page" and "limit" of a paged list, with the bounds of the paging rule and the values
// taken when the key is absent as examples.
openapi::Parameter page_parameter();
openapi::Parameter limit_parameter();

// An operation with its id and a "200" "Success" answer of `media_type`.
openapi::Operation operation(std::string id, openapi::Schema success, std::string_view media_type = "application/json");
// Adds the answer of `status`: plain text with a string schema.
void add_plain_text(openapi::Operation& op, std::string status, std::string description);
// Adds the "400" "Bad input" and "404" "Not found" answers, plain text.
void add_bad_input(openapi::Operation& op);
void add_not_found(openapi::Operation& op);

}  // namespace api::operation_parts
