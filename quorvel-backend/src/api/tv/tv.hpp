#pragma once

#include "app_state.hpp"
#include "shared_types/values.hpp"

#include <quorvel_db/entity/drivers.hpp>
#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>
#include <quorvel_db/entity/tracks.hpp>
#include <http/handler.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace api::tv {

// Calls f(driver) for the drivers of an event, in the order of its driver_ids (an id listed
// twice gives the driver twice, an id without a driver nothing).
template <class F>
void for_each_event_driver(const quorvel_db::entity::events::Model& event,
                           const std::vector<quorvel_db::entity::drivers::Model>& drivers, F&& f) {
  if (!event.driver_ids) return;
  for (std::int16_t id : *event.driver_ids)
    for (const auto& d : drivers)
      if (d.id == id) f(d);
}

// The drivers of an event as for_each_event_driver gives them.
std::vector<quorvel_db::entity::drivers::Model> event_drivers(
    const quorvel_db::entity::events::Model& event, const std::vector<quorvel_db::entity::drivers::Model>& drivers);

// GET "/api/v2/tv_data": what a TV display shows of the live race, the JSON keys in this
// order: "track", "drivers", "event", "event_state", "laps". 503 "Any set Track ID should
// be valid" while the active track has no tracks row.
boost::asio::awaitable<http::Outcome> tv_data(AppState state, http::Context& ctx);

}  // namespace api::tv
