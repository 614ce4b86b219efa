/*
 * Answers reads of stored laps, either one lap by its key or a filtered, paged listing, and
 * decodes query results into compact LapTime values. Both handlers parse the query string first
 * and return a parse error as the answer before any statement is run.
 */
#include "api/http/laps.hpp"

#include <http/response.hpp>

namespace api::http {

namespace asio = boost::asio;
namespace laps = entity::laps;

// All or nothing: one row that does not fit drops the rows decoded so far and returns an error,
// while a result without rows gives an empty vector.
orm::Result<std::vector<LapTime>> read_lap_times(const pg::Result& result) {
  // Every column is checked as the laps Model reads it (the standings read every lap of a
  // season, so this loop avoids the generic row walk).
  const int event = result.column_index("event_id");
  const int lap = result.column_index("lap");
  const int driver = result.column_index("driver_id");
  const int sectors = result.column_index("sector_times");
  const int time = result.column_index("total_time");
  std::vector<LapTime> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    LapTime t;
    std::int16_t lap_number = 0;
    const auto e = result.raw(r, event), l = result.raw(r, lap), d = result.raw(r, driver), s = result.raw(r, sectors),
               tt = result.raw(r, time);
    // The lap number and sector times are checked but not kept in LapTime. Only on a failure does
    // row_error read the result again through the Model, to word the reason.
    if (!e || !l || !d || !s || !tt || !pg::detail::decode(*e, t.event) || !pg::detail::decode(*l, lap_number) ||
        !pg::detail::decode(*d, t.driver) || !is_integer_array(*s) || !pg::detail::decode(*tt, t.time))
      return row_error<laps::Model>(result);
    out.push_back(t);
  }
  return out;
}

asio::awaitable<::http::Outcome> api_get_lap(AppState state, ::http::Context& ctx) {
  auto q = ::http::query::read(lap_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto select = orm::find<laps::Entity>()
                    .filter(orm::eq(laps::Column::event_id, q->event))
                    .filter(orm::eq(laps::Column::driver_id, q->driver))
                    .filter(orm::eq(laps::Column::lap, q->lap))
                    .limit(1);
  co_return row_or_null_answer<laps::Model>(co_await orm::run(state.db, select.statement()));
}

asio::awaitable<::http::Outcome> api_get_laps(AppState state, ::http::Context& ctx) {
  auto q = ::http::query::read(multi_laps_query, ctx.query());
  if (!q) co_return std::move(q.error());
  // An absent filter becomes a condition that always holds, so event 5 without a driver lists the
  // laps of all drivers in event 5. The three sort columns together name a lap, which keeps the
  // row order fixed from one page to the next.
  auto listing = orm::find<laps::Entity>()
                     .filter(q->event ? orm::eq(laps::Column::event_id, *q->event) : orm::Condition::always())
                     .filter(q->driver ? orm::eq(laps::Column::driver_id, *q->driver) : orm::Condition::always())
                     .order_by(laps::Column::event_id)
                     .order_by(laps::Column::lap)
                     .order_by(laps::Column::driver_id);
  co_return co_await paginate(state.db, std::move(listing), q->pagination);
}

}  // namespace api::http
