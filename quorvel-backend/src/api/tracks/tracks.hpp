#pragma once

#include "app_state.hpp"
#include "wire_schema.hpp"

#include <quorvel_db/entity/tracks.hpp>
#include <json/describe.hpp>
#include <json/writer.hpp>
#include <orm/json.hpp>
#include <orm/orm.hpp>
#include <http/handler.hpp>
#include <http/query.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace api::tracks {

// A track with the ids of its events (newest first) and of the seasons they belong to
// (each once, ascending). JSON: "events", "seasons", then the track's own keys.
struct Track {
  std::vector<std::int64_t> events;
  std::vector<std::int16_t> seasons;
  quorvel_db::entity::tracks::Model track;
};
constexpr auto json_record(const Track*) {
  return json::record<Track>("Track", json::member("events", &Track::events), json::member("seasons", &Track::seasons),
                             json::flatten_as<orm::json_row>(&Track::track));
}
constexpr auto schema_component(const Track*) { return wire_schema::component("Track"); }
void write_json(json::writer& w, const Track& t);
std::string to_json(const Track& t);

// GET "/api/v2/track".
struct TrackQuery {
  std::int16_t track = 0;
};
inline const http::query::Record<TrackQuery> track_query{
    http::query::field("track", &TrackQuery::track),
};

// The id and season of one events row.
using TrackEvent = std::tuple<std::int64_t, std::optional<std::int16_t>>;

// The Track of `track` from its events, given newest first.
Track make_track(quorvel_db::entity::tracks::Model track, const std::vector<TrackEvent>& events);

// The Track of one tracks row, with one read of its events' ids and seasons.
boost::asio::awaitable<orm::Result<Track>> get_track_meta(AppState state, quorvel_db::entity::tracks::Model track);
// The same on a connection the caller holds.
boost::asio::awaitable<orm::Result<Track>> get_track_meta(orm::Db db, quorvel_db::entity::tracks::Model track);

// GET "/api/v2/tracks": every track, largest id first.
boost::asio::awaitable<http::Outcome> get_tracks(AppState state, http::Context& ctx);

// GET "/api/v2/track": the track, or 404 "Not Found".
boost::asio::awaitable<http::Outcome> get_track(AppState state, http::Context& ctx);

}  // namespace api::tracks
