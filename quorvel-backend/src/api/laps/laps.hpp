#pragma once

#include "api/read/paging.hpp"
#include "app_state.hpp"
#include "shared_types/values.hpp"

#include <quorvel_db/entity/laps.hpp>
#include <http/handler.hpp>
#include <http/query.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace api::laps {

// GET "/api/v2/lap": one lap, named by event, driver and lap number.
struct LapQuery {
  std::int64_t event = 0;
  std::int16_t driver = 0;
  std::int16_t lap = 0;
};
inline const http::query::Record<LapQuery> lap_query{
    http::query::field("event", &LapQuery::event),
    http::query::field("driver", &LapQuery::driver),
    http::query::field("lap", &LapQuery::lap),
};

// GET "/api/v2/laps": a page of laps, optionally of one event and one driver.
struct MultiLapsQuery {
  std::optional<std::int64_t> event;
  std::optional<std::int16_t> driver;
  shared_types::Pagination pagination;
};
inline const http::query::Record<MultiLapsQuery> multi_laps_query{
    http::query::field("event", &MultiLapsQuery::event),
    http::query::field("driver", &MultiLapsQuery::driver),
    http::query::paging(&MultiLapsQuery::pagination),
};

// The lap's object, or null when no lap matches.
boost::asio::awaitable<http::Outcome> get_lap(AppState state, http::Context& ctx);

// A PaginatedResult of laps rows ordered by (event_id, lap, driver_id).
boost::asio::awaitable<http::Outcome> get_laps(AppState state, http::Context& ctx);

}  // namespace api::laps
