#pragma once

#include "app_state.hpp"

#include <http/handler.hpp>
#include <http/query.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

// The best-time lists of a track, an event and a driver.
namespace api::best {

// GET "/api/v2/track_best": the track's best rows (the active track when none is given).
struct TrackBestQuery {
  std::optional<std::int16_t> track;
  std::optional<std::int16_t> count;
};
inline const http::query::Record<TrackBestQuery> track_best_query{
    http::query::field("track", &TrackBestQuery::track),
    http::query::field("count", &TrackBestQuery::count),
};

// GET "/api/v2/event_best".
struct EventBestQuery {
  std::int64_t event = 0;
  std::optional<std::int16_t> count;
};
inline const http::query::Record<EventBestQuery> event_best_query{
    http::query::field("event", &EventBestQuery::event),
    http::query::field("count", &EventBestQuery::count),
};

// GET "/api/v2/driver_best": narrowed to a track and an event when they are given.
struct DriverBestQuery {
  std::optional<std::int16_t> track;
  std::optional<std::int64_t> event;
  std::int16_t driver = 0;
  std::optional<std::int16_t> count;
};
inline const http::query::Record<DriverBestQuery> driver_best_query{
    http::query::field("track", &DriverBestQuery::track),
    http::query::field("event", &DriverBestQuery::event),
    http::query::field("driver", &DriverBestQuery::driver),
    http::query::field("count", &DriverBestQuery::count),
};

// The sector and time of one best row, as the per-sector selection sees it.
struct SectorTime {
  std::int16_t sector = 0;
  std::int32_t time = 0;
};

// The rows (by index into `rows`) that a "count" of `count` keeps: grouped by sector in
// ascending sector order, each group ordered by time (equal times keep their order) and
// cut to its first `count` rows; 0 keeps nothing, a negative count keeps every row.
std::vector<std::size_t> fastest_per_sector(const std::vector<SectorTime>& rows, std::int16_t count);

boost::asio::awaitable<http::Outcome> get_track_best(AppState state, http::Context& ctx);
boost::asio::awaitable<http::Outcome> get_event_best(AppState state, http::Context& ctx);
boost::asio::awaitable<http::Outcome> get_driver_best(AppState state, http::Context& ctx);

}  // namespace api::best
