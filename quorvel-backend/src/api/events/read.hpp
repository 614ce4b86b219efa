#pragma once

#include "api/read/paging.hpp"
#include "int16_schema.hpp"
#include "app_state.hpp"
#include "shared_types/points.hpp"
#include "shared_types/values.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/events.hpp>
#include <http/handler.hpp>
#include <http/query.hpp>
#include <json/describe.hpp>
#include <openapi/openapi.hpp>
#include <orm/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The event read endpoints (the intake shares this namespace).
namespace api::events {

// GET "/api/v2/events": a page of events, newest first, optionally of one season, with one
// driver among its drivers, on one track.
struct EventQuery {
  std::optional<std::int16_t> season;
  std::optional<std::int16_t> driver;
  std::optional<std::int16_t> track;
  shared_types::Pagination pagination;
};
inline const http::query::Record<EventQuery> event_query{
    http::query::field("season", &EventQuery::season),
    http::query::field("driver", &EventQuery::driver),
    http::query::field("track", &EventQuery::track),
    http::query::paging(&EventQuery::pagination),
};

// GET "/api/v3/event": one event by id.
struct SingleEventQuery {
  std::int64_t id = 0;
};
inline const http::query::Record<SingleEventQuery> single_event_query{
    http::query::field("id", &SingleEventQuery::id),
};

// An event with the points each of its listed drivers earned in it, highest first.
// JSON: the event's own keys, then "standings": [[driver, points], ...].
struct EventExtended {
  quorvel_db::entity::events::Model event;
  std::vector<std::pair<std::int16_t, std::int16_t>> standings;
};
constexpr auto json_record(const EventExtended*) {
  using T = EventExtended;
  return json::record<T>("EventExtended", json::flatten_as<orm::json_row>(&T::event),
                         json::member("standings", &T::standings));
}
// The document shows a standing's two 16-bit numbers inline.
inline openapi::Schema inline_standings(openapi::SchemaList&) {
  const openapi::Schema number = int16_schema();
  return openapi::Schema::array(openapi::Schema::tuple({number, number}));
}
constexpr auto schema_component(const EventExtended*) {
  return wire_schema::component("EventExtended", wire_schema::shown_with(&EventExtended::standings, inline_standings));
}
std::string to_json(const EventExtended& e);

// Standings of an event: one pair per entry of `driver_ids` (an id listed twice gives two
// pairs), ordered by points, highest first; equal points keep the order of `driver_ids`.
std::vector<std::pair<std::int16_t, std::int16_t>> event_standings(
    const std::vector<std::int16_t>& driver_ids, const std::vector<shared_types::EventPoints>& points);

// A PaginatedResult of events rows.
boost::asio::awaitable<http::Outcome> get_event(AppState state, http::Context& ctx);

// The EventExtended of the event, or null when no event has the id.
boost::asio::awaitable<http::Outcome> get_event_v3(AppState state, http::Context& ctx);

}  // namespace api::events
