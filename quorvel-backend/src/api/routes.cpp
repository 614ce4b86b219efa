/*
 * Builds the HTTP router and the OpenAPI document from two static tables, one of components and
 * one of routes, in a single pass over each. The components go into the document first; then each
 * route line is registered with the router and, when it has an operation, described in the
 * document from the same line. Both tables hold function pointers, so schemas and operations are
 * composed only while the result is assembled. The order of the route lines matters, because lines
 * of one path form one path item only when they stand next to each other.
 */
#include "api/routes.hpp"

#include "api/best/best.hpp"
#include "api/best/operations.hpp"
#include "api/driver/driver.hpp"
#include "api/driver/operations.hpp"
#include "api/events/post.hpp"
#include "api/events/post_operation.hpp"
#include "api/events/read.hpp"
#include "api/events/read_operations.hpp"
#include "api/laps/laps.hpp"
#include "api/laps/operations.hpp"
#include "api/season/operations.hpp"
#include "api/season/season.hpp"
#include "api/tracks/operations.hpp"
#include "api/tracks/tracks.hpp"
#include "api/tv/operations.hpp"
#include "api/tv/tv.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/driver_best.hpp>
#include <quorvel_db/entity/drivers.hpp>
#include <quorvel_db/entity/event_best.hpp>
#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/seasons.hpp>
#include <quorvel_db/entity/track_best.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace api {

namespace {

// A line of the component table: T's component.
template <class T>
Component component_of() {
  // Only the name is worked out here; the other two are function pointers that assemble() calls
  // later. The name is kept as a string_view, so the text it views must outlive the table.
  return {wire_schema::component_name<T>(), wire_schema::component_schema<T>, wire_schema::component_refs<T>};
}

// The components that start the document's components, in this order; a later one of the
// same name replaces an earlier one. The entity rows, and "u64", which no schema refers to
// (the paging numbers are shown as decimal strings) but which clients of the document know.
std::span<const Component> component_table() {
  namespace e = quorvel_db::entity;
  // clang-format off
  static const std::vector<Component> table{
      component_of<e::seasons::Model>(),
      component_of<e::events::Model>(),
      component_of<e::drivers::Model>(),
      component_of<e::track_best::Model>(),
      component_of<e::driver_best::Model>(),
      component_of<e::event_best::Model>(),
      component_of<std::uint64_t>(),
  };
  // clang-format on
  return table;
}

// The route table, in registration order. One line per operation: its entry (which gives the
// operation and the components it refers to), path, method, handler.
std::span<const Route> route_table() {
  // clang-format off
  static const std::vector<Route> table{
      route<events::operations::post>("/api/v2/events", http::verb::post, events::post),
      route<events::operations::get_event>("/api/v2/events", http::verb::get, events::get_event),
      route<events::operations::get_event_v3>("/api/v3/event", http::verb::get, events::get_event_v3),
      route<tv::operations::tv_data>("/api/v2/tv_data", http::verb::get, tv::tv_data),
      route<best::operations::get_track_best>("/api/v2/track_best", http::verb::get, best::get_track_best),
      route<best::operations::get_driver_best>("/api/v2/driver_best", http::verb::get, best::get_driver_best),
      route<laps::operations::get_lap>("/api/v2/lap", http::verb::get, laps::get_lap),
      route<best::operations::get_event_best>("/api/v2/event_best", http::verb::get, best::get_event_best),
      route<tracks::operations::get_track>("/api/v2/track", http::verb::get, tracks::get_track),
      route<tracks::operations::get_tracks>("/api/v2/tracks", http::verb::get, tracks::get_tracks),
      route<laps::operations::get_laps>("/api/v2/laps", http::verb::get, laps::get_laps),
      route<driver::operations::get_by_id>("/api/v2/driver/by-id/{driver}", http::verb::get, driver::get_by_id),
      route<driver::operations::get_by_name>("/api/v2/driver/by-name/{driver}", http::verb::get, driver::get_by_name),
      route<driver::operations::get_all>("/api/v2/drivers", http::verb::get, driver::get_all),
      route<season::operations::get_season>("/api/v2/season", http::verb::get, season::get_season),
      route<season::operations::get_standings>("/api/v2/season/standings", http::verb::get, season::get_standings),
  };
  // clang-format on
  return table;
}

// Maps a router verb to its counterpart in the document. assemble() calls it only for lines that
// have an operation, so an undescribed route may use a verb that is not listed here.
openapi::Method method_of(http::verb v) {
  switch (v) {
    case http::verb::get: return openapi::Method::get;
    case http::verb::put: return openapi::Method::put;
    case http::verb::post: return openapi::Method::post;
    case http::verb::delete_: return openapi::Method::delete_;
    case http::verb::options: return openapi::Method::options;
    case http::verb::head: return openapi::Method::head;
    case http::verb::patch: return openapi::Method::patch;
    case http::verb::trace: return openapi::Method::trace;
    // The exception passes through assemble(), so such a line yields neither a router nor a
    // document.
    default: throw std::invalid_argument("route table: method without an OpenAPI counterpart");
  }
}

}  // namespace

openapi::Info info() {
  openapi::Info i;
  i.title = "quorvel-backend";
  // A literal that nothing here ties to the build: it changes only by editing this line.
  i.version = "0.11.5";
  i.description = "API backend for my quorvel custom race site";
  i.contact = openapi::Contact{"quorvel maintainers"};
  i.license = openapi::License{"MIT", "MIT"};
  return i;
}

// Router and document are locals until the return, so a throw from any line leaves the caller with
// neither half. With an empty route table the document still gets its info and components.
std::pair<http::Router, openapi::Document> assemble(AppState state, std::span<const Component> table_components,
                                                      std::span<const Route> table_routes) {
  openapi::Document doc;
  doc.info = info();
  for (const Component& c : table_components) {
    openapi::SchemaList referenced;
    // The schemas a component refers to go in ahead of the component itself.
    if (c.schemas) c.schemas(referenced);
    doc.add_schemas(referenced);
    doc.add_schema(std::string(c.name), c.compose());
  }

  http::StatefulRouter<AppState> router;
  // There is no increment here: the inner loop moves `i` on. It takes at least one line each time,
  // since the first line's path equals `path`, so the outer loop ends.
  for (std::size_t i = 0; i < table_routes.size();) {
    // One registration: the consecutive lines of one path.
    const std::string_view path = table_routes[i].path;
    openapi::PathItem item;
    openapi::SchemaList schemas;
    for (; i < table_routes.size() && table_routes[i].path == path; ++i) {
      const Route& r = table_routes[i];
      router.route(r.method, r.path, r.handler);
      // The route is served by now; without an operation it is merely left out of the document,
      // along with its schemas.
      if (!r.operation) continue;
      openapi::Operation op = r.operation();
      if (r.schemas) r.schemas(schemas);
      // `item` lives for one run of lines, so this test finds a repeated method only among
      // neighbouring lines of the path.
      if (item.get(method_of(r.method)))
        throw std::invalid_argument("route table: " + std::string(path) + " has a method twice");
      item.set(method_of(r.method), std::move(op));
    }
    // Empty when no line of the run had an operation; the path then does not appear in the
    // document.
    if (!item.empty()) doc.add_path(std::string(path), std::move(item));
    doc.add_schemas(schemas);
  }
  return {std::move(router).with_state(std::move(state)), std::move(doc)};
}

std::pair<http::Router, openapi::Document> http_router(AppState state) {
  return assemble(std::move(state), component_table(), route_table());
}

}  // namespace api
