#pragma once

#include "api/read/lap_times.hpp"
#include "app_state.hpp"
#include "wire_schema.hpp"

#include <http/handler.hpp>
#include <http/query.hpp>
#include <json/describe.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api::season {

// GET "/api/v2/season": one season by id, or the newest.
struct SeasonQuery {
  std::optional<std::int16_t> id;
};
inline const http::query::Record<SeasonQuery> season_query{
    http::query::field("id", &SeasonQuery::id),
};

// GET "/api/v2/season/standings" (form-style: "driver" given once per driver id).
struct SeasonStandingQuery {
  std::optional<std::int16_t> id;
  std::vector<std::int16_t> driver;
};
inline const http::query::Record<SeasonStandingQuery> season_standing_query{
    http::query::field("id", &SeasonStandingQuery::id),
    http::query::field("driver", &SeasonStandingQuery::driver),
};

// A driver's season result. Rank and points are kept wide so that neither a field of more
// than 127 drivers nor a long season wraps around.
struct DriverSeasonStanding {
  std::int16_t driver = 0;
  std::int64_t rank = 0;
  std::int64_t points = 0;
  std::vector<std::int64_t> races;  // ids of the season's events with a lap of his, ascending

  friend bool operator==(const DriverSeasonStanding&, const DriverSeasonStanding&) = default;
};
constexpr auto json_record(const DriverSeasonStanding*) {
  using T = DriverSeasonStanding;
  return json::record<T>("DriverSeasonStanding", json::member("driver", &T::driver), json::member("rank", &T::rank),
                         json::member("points", &T::points), json::member("races", &T::races));
}
// The document keeps the published width of "rank", an "i8", and shows "points" as an "i32":
// a season's sum of points can pass the 16-bit bounds that an "i16" carries.
constexpr auto schema_component(const DriverSeasonStanding*) {
  using T = DriverSeasonStanding;
  return wire_schema::component("DriverSeasonStanding", wire_schema::shown_as<std::int8_t>(&T::rank),
                                wire_schema::shown_as<std::int32_t>(&T::points));
}

// [{"driver":..,"rank":..,"points":..,"races":[..]},...]
std::string to_json(const std::vector<DriverSeasonStanding>& rows);

// The standings of a season from all its laps. Every driver with a lap is ranked: by
// points, highest first, equal points by driver id. `listed` (duplicates count once)
// narrows the rows to those drivers; a listed driver without a lap is ranked after all
// who have one (by id among themselves), with 0 points and no races. Rows come in rank
// order.
std::vector<DriverSeasonStanding> season_standings(const std::vector<read::LapTime>& laps,
                                                   const std::vector<std::int16_t>& listed);
// The same in two steps: every driver with a lap ranked, then the rows of those listed.
std::vector<DriverSeasonStanding> ranked_standings(const std::vector<read::LapTime>& laps);
std::vector<DriverSeasonStanding> listed_standings(const std::vector<DriverSeasonStanding>& ranked,
                                                   const std::vector<std::int16_t>& listed);

// The season's object, or null.
boost::asio::awaitable<http::Outcome> get_season(AppState state, http::Context& ctx);

// The DriverSeasonStanding rows of the season given, or of the newest season; [] when
// there is no season at all.
boost::asio::awaitable<http::Outcome> get_standings(AppState state, http::Context& ctx);

}  // namespace api::season
