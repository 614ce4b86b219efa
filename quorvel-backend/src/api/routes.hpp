#pragma once

#include "app_state.hpp"

#include <http/router.hpp>
#include <openapi/openapi.hpp>

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string_view>
#include <utility>

// The route table of the HTTP interface and the OpenAPI document that describes it. Each
// route is registered together with its operation and the schemas the operation refers to,
// in one line, so the router and the document cannot drift apart.
namespace api {

// A handler of the table: gets its own copy of the state with every request.
using Handler = boost::asio::awaitable<http::Outcome> (*)(AppState, http::Context&);
// Describes one operation.
using OperationFn = openapi::Operation (*)();
// Appends the (component name, schema) pairs an operation refers to.
using SchemasFn = void (*)(openapi::SchemaList&);

// One line of the route table. Consecutive lines with the same path form one registration
// (one path item holding several methods).
struct Route {
  std::string_view path;
  http::verb method;
  Handler handler;
  OperationFn operation;  // nullptr only while the endpoint is not described yet
  SchemasFn schemas;      // nullptr when the operation refers to no component
};

// An operation entry is a struct whose
//   static openapi::Operation describe(openapi::SchemaList& refs);
// builds the operation and appends every component the operation refers to. These are the
// two halves of it that a line of the table holds.
template <class Entry>
openapi::Operation operation_of() {
  openapi::SchemaList unused;
  return Entry::describe(unused);
}
template <class Entry>
void schemas_of(openapi::SchemaList& out) {
  Entry::describe(out);
}

// The line of the table for the operation `Entry` of a handler.
template <class Entry>
Route route(std::string_view path, http::verb method, Handler handler) {
  return {path, method, handler, operation_of<Entry>, schemas_of<Entry>};
}

// A component added to the document before any route.
struct Component {
  std::string_view name;
  openapi::Schema (*compose)();
  SchemasFn schemas;  // the pairs the schema refers to; nullptr when none
};

// The document's info block.
openapi::Info info();

// Builds the router (with `state` attached to every route) and the document from tables.
// A table that breaks the router's rules (an empty path, one not starting with "/", a path
// and method given twice) throws std::invalid_argument.
std::pair<http::Router, openapi::Document> assemble(AppState state, std::span<const Component> components,
                                                      std::span<const Route> routes);

// The server's router of all API routes, and the document that describes them.
std::pair<http::Router, openapi::Document> http_router(AppState state);

}  // namespace api
