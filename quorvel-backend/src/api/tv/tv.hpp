#pragma once

#include "app_state.hpp"
#include "shared_types.hpp"

#include <entity/drivers.hpp>
#include <entity/events.hpp>
#include <entity/laps.hpp>
#include <entity/tracks.hpp>
#include <http/handler.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace api::tv {

// What a TV display shows of the live race.
// JSON keys in this order: "track", "drivers", "event", "event_state", "laps".
struct TvData {
  entity::tracks::Model track;
  std::vector<entity::drivers::Model> drivers;
  entity::events::Model event;
  shared_types::CompactEventState event_state;
  std::vector<entity::laps::Model> laps;
};
std::string to_json(const TvData& data);

// The drivers of an event, in the order of its driver_ids (an id listed twice gives the
// driver twice, an id without a driver nothing).
std::vector<entity::drivers::Model> event_drivers(const entity::events::Model& event,
                                                  const std::vector<entity::drivers::Model>& drivers);

// GET "/api/v2/tv_data". 503 "Any set Track ID should be valid" while the active track
// has no tracks row.
boost::asio::awaitable<::http::Outcome> tv_data(AppState state, ::http::Context& ctx);

}  // namespace api::tv
