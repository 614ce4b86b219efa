/*
 * Builds the pieces of an OpenAPI operation: its 200 answer, its parameters and its refusals.
 * operation() starts an entry and the add_ functions extend it in place. add_query carries the
 * main logic: it walks the query record in order, pairs each key with its description and checks
 * that neither side has a key the other lacks. A mismatch between the two therefore shows up as an
 * exception while the document is built.
 */
#include "api/operation_parts.hpp"

#include <http/response.hpp>

#include <boost/beast/http/field.hpp>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace api::operation_parts {

using openapi::Schema;

namespace {

openapi::Parameter parameter(std::string name, openapi::ParameterIn in, std::string description, bool required,
                             Schema schema) {
  openapi::Parameter p;
  p.name = std::move(name);
  p.in = in;
  p.description = std::move(description);
  p.required = required;
  p.schema = std::move(schema);
  return p;
}

openapi::Parameter query(std::string name, std::string description, bool required, Schema schema) {
  return parameter(std::move(name), openapi::ParameterIn::query, std::move(description), required, std::move(schema));
}

// A page counts from 0.
openapi::Parameter page_parameter() {
  openapi::Parameter p =
      query("page", "The page number to return, defaults to 0", false, Schema::integer("int64").with_minimum(0));
  p.example = std::int64_t{0};
  return p;
}

// The reader takes any unsigned 64-bit limit (so no format, which would bound it), and the
// handlers serve the page size that read::page_size makes of it.
openapi::Parameter limit_parameter() {
  openapi::Parameter p = query("limit",
                               "The maximum number of items to return per page, defaults to 100; a limit of 0 is "
                               "served as 1 and one above 1000 as 1000, the size the answer's pagination gives",
                               false, Schema::of(openapi::Type::integer).with_minimum(0));
  p.example = std::int64_t{100};
  return p;
}

// `text` as a regular expression that matches it alone.
std::string literal_pattern(std::string_view text) {
  // Puts a backslash before each character that has a meaning in a regular expression, so "a.b
  // (c)" becomes "a\.b \(c\)". An empty text gives an empty pattern.
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The reader's refusal as the document gives it, taken from the reader's own answer: its
// media type, and a text that begins as every refusal does.
openapi::Response query_rejection() {
  // An empty reason leaves just the fixed opening text in the body. The two views below point into
  // this response, so it has to stay alive until the result is built.
  const http::Response sample = http::query::rejection("");
  const std::string_view type = sample[boost::beast::http::field::content_type];
  const std::string_view prefix = sample.body().view();
  // Anchored at the start only, because the reason follows the fixed text and differs from one
  // refusal to the next.
  std::string pattern = "^";
  pattern += literal_pattern(prefix);
  return openapi::Response::with("The query string is refused: \"" + std::string(prefix) +
                                     "\" and the reason, such as \"missing field `id`\" or \"id: invalid digit "
                                     "found in string\"",
                                 std::string(type.substr(0, type.find(';'))),
                                 Schema::string().with_pattern(std::move(pattern)));
}

Schema kind_schema(http::query::Kind kind, openapi::SchemaList& refs) {
  // There is no default case, which lets a compiler warn about a newly added kind. A value outside
  // the enumerators reaches the throw below.
  switch (kind) {
    case http::query::Kind::i16: return wire_schema::of<std::int16_t>(refs);
    case http::query::Kind::i64: return wire_schema::of<std::int64_t>(refs);
    case http::query::Kind::u64: return wire_schema::of<std::uint64_t>(refs);
  }
  throw std::logic_error("query record: a key of unknown kind");
}

}  // namespace

void add_query(openapi::Operation& op, std::span<const http::query::Spec> record, std::vector<QueryKey> keys,
               openapi::SchemaList& refs) {
  std::vector<openapi::Parameter>& out = op.parameters;
  // Marks which entries of `keys` the record has used, so that leftovers can be found after the
  // loop.
  std::vector<bool> described(keys.size());
  for (const http::query::Spec& spec : record) {
    // These keys take no description from `keys`, and one that is neither "page" nor "limit" is
    // passed over silently.
    if (spec.late) {
      if (spec.key == "page") out.push_back(page_parameter());
      if (spec.key == "limit") out.push_back(limit_parameter());
      continue;
    }
    std::size_t k = 0;
    while (k < keys.size() && keys[k].name != spec.key) ++k;
    // k equal to the size means the search ran off the end, so this has to be checked before
    // keys[k] is used.
    if (k == keys.size()) throw std::logic_error("query record: the key `" + spec.key + "` has no description");
    described[k] = true;
    // A custom schema replaces the one of the field's type. For a list it stands for one element,
    // since the array is wrapped around it afterwards.
    Schema schema = keys[k].shown_with ? keys[k].shown_with(refs) : kind_schema(spec.kind, refs);
    if (spec.list) schema = Schema::array(std::move(schema));
    out.push_back(query(spec.key, std::move(keys[k].description), spec.required, std::move(schema)));
  }
  // Catches a description left behind after its key was renamed or removed from the record. The
  // names are still readable here, because only the descriptions were moved out above.
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (!described[k])
      throw std::logic_error("query record: the described key `" + std::string(keys[k].name) + "` is not read");
  op.responses.insert("400", query_rejection());
}

// Passes true for required, since OpenAPI demands that of path parameters.
openapi::Parameter path(std::string name, std::string description, Schema schema) {
  return parameter(std::move(name), openapi::ParameterIn::path, std::move(description), true, std::move(schema));
}

openapi::Operation operation(std::string id, Schema success, std::string_view media_type) {
  openapi::Operation op;
  op.operation_id = std::move(id);
  op.responses.insert("200", openapi::Response::with("Success", std::string(media_type), std::move(success)));
  return op;
}

void add_plain_text(openapi::Operation& op, std::string status, std::string description) {
  op.responses.insert(std::move(status),
                      openapi::Response::with(std::move(description), "text/plain", Schema::string()));
}

void add_without_content(openapi::Operation& op, std::string status, std::string description) {
  op.responses.insert(std::move(status), openapi::Response::without_content(std::move(description)));
}

void add_bad_input(openapi::Operation& op) { add_plain_text(op, "400", "Bad input"); }
void add_not_found(openapi::Operation& op) {
  add_without_content(op, "404", "Not found: the text \"Not Found\", without a Content-Type");
}

}  // namespace api::operation_parts
