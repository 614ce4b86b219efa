#pragma once

#include "api/read/paging.hpp"
#include "app_state.hpp"
#include "shared_types/values.hpp"

#include <quorvel_db/entity/laps.hpp>
#include <http/handler.hpp>
#include <http/query.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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

// What the race points need of a laps row.
struct LapTime {
  std::int64_t event = 0;
  std::int16_t driver = 0;
  std::int32_t time = 0;
};

// Laps rows reduced to LapTime, each checked against the laps Model, a result at a time: a
// whole result, or each row of a read that hands them over as they arrive. Every result has
// the columns of the first.
class LapTimeReader {
 public:
  // Adds the rows of `result`; after a row that does not fit, nothing more.
  void add(const pg::Result& result);
  // How many rows have been added.
  std::size_t size() const { return times_.size(); }
  // The rows added, or why one did not fit.
  orm::Result<std::vector<LapTime>> take();

 private:
  bool located_ = false;
  int event_ = -1, lap_ = -1, driver_ = -1, sectors_ = -1, time_ = -1;
  std::vector<LapTime> times_;
  std::optional<orm::Error> error_;
};

// The laps rows of a result, each checked against the laps Model, reduced to LapTime.
orm::Result<std::vector<LapTime>> read_lap_times(const pg::Result& result);

// The lap's object, or null when no lap matches.
boost::asio::awaitable<http::Outcome> get_lap(AppState state, http::Context& ctx);

// A PaginatedResult of laps rows ordered by (event_id, lap, driver_id).
boost::asio::awaitable<http::Outcome> get_laps(AppState state, http::Context& ctx);

}  // namespace api::laps
