#pragma once

#include "app_state.hpp"
#include "shared_types/values.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/drivers.hpp>
#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>
#include <quorvel_db/entity/tracks.hpp>
#include <http/handler.hpp>
#include <json/describe.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <tuple>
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

// What GET "/api/v2/tv_data" answers: what a TV display shows of the live race. The answer
// is written in pieces from the live state (tv.cpp), member by member in the order of this
// description and under its names.
struct TvData {
  quorvel_db::entity::tracks::Model track;
  std::vector<quorvel_db::entity::drivers::Model> drivers;
  quorvel_db::entity::events::Model event;
  shared_types::CompactEventState event_state;
  std::vector<quorvel_db::entity::laps::Model> laps;
};
constexpr auto json_record(const TvData*) {
  using T = TvData;
  return json::record<T>("TvData", json::member("track", &T::track), json::member("drivers", &T::drivers),
                         json::member("event", &T::event), json::member("event_state", &T::event_state),
                         json::member("laps", &T::laps));
}
constexpr auto schema_component(const TvData*) { return wire_schema::component("TvData"); }

// The JSON key of TvData's member I.
template <std::size_t I>
inline constexpr std::string_view tv_data_key =
    std::get<I>(json_record(static_cast<const TvData*>(nullptr)).members).name;

// The TvData of the live race. 503 "Any set Track ID should be valid" while the active track
// has no tracks row.
boost::asio::awaitable<http::Outcome> tv_data(AppState state, http::Context& ctx);

}  // namespace api::tv
