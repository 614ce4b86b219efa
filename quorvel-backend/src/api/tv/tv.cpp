#include "api/tv/tv.hpp"

#include "api/http/rows.hpp"

#include <http/response.hpp>
#include <json/writer.hpp>
#include <orm/orm.hpp>

namespace api::tv {

namespace asio = boost::asio;
namespace tracks = entity::tracks;

std::string to_json(const TvData& data) {
  std::string out;
  // One allocation for the whole answer (laps are about 100 bytes, drivers about 250).
  out.reserve(1024 + 128 * data.laps.size() + 320 * data.drivers.size());
  json::writer w(out);
  w.begin_object();
  w.key("track");
  orm::write_json(w, data.track);
  w.key("drivers").begin_array();
  for (const auto& d : data.drivers) orm::write_json(w, d);
  w.end_array();
  w.key("event");
  orm::write_json(w, data.event);
  w.key("event_state");
  shared_types::write_json(w, data.event_state);
  w.key("laps").begin_array();
  for (const auto& l : data.laps) orm::write_json(w, l);
  w.end_array();
  w.end_object();
  return out;
}

std::vector<entity::drivers::Model> event_drivers(const entity::events::Model& event,
                                                  const std::vector<entity::drivers::Model>& drivers) {
  std::vector<entity::drivers::Model> out;
  if (!event.driver_ids) return out;
  for (std::int16_t id : *event.driver_ids)
    for (const auto& d : drivers)
      if (d.id == id) out.push_back(d);
  return out;
}

asio::awaitable<::http::Outcome> tv_data(AppState state, ::http::Context&) {
  // One lock at a time, each held for one copy only; none across the database read.
  const std::int16_t track_id = state.active_track_id.get();
  auto track = co_await orm::find<tracks::Entity>().filter(orm::eq(tracks::Column::id, track_id)).one(state.db);
  if (!track) co_return http::fail(http::db_query_failed, track.error());
  // The intake can make a track active before any tracks row names it.
  if (!*track) co_return ::http::text(::http::status::service_unavailable, "Any set Track ID should be valid");

  TvData data;
  data.track = std::move(**track);
  data.event = state.current_event.get();
  const std::vector<entity::drivers::Model> drivers = state.drivers_cache.get();
  data.drivers = event_drivers(data.event, drivers);
  data.event_state = state.current_event_state.get();
  data.laps = state.current_laps.get();
  co_return ::http::json(to_json(data));
}

}  // namespace api::tv
