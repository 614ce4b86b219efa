#include "api/laps/laps.hpp"

#include "api/read/paging.hpp"
#include "api/read/since_intake.hpp"
#include "api/reads_under_way.hpp"

#include <http/response.hpp>
#include <orm/row_writer.hpp>
#include <pg/pg.hpp>

namespace entity = quorvel_db::entity;

namespace api::laps {

namespace asio = boost::asio;
namespace rows = entity::laps;

void LapTimeReader::add(const pg::Result& result) {
  if (error_) return;
  if (!located_) {
    event_ = result.column_index("event_id");
    lap_ = result.column_index("lap");
    driver_ = result.column_index("driver_id");
    sectors_ = result.column_index("sector_times");
    time_ = result.column_index("total_time");
    located_ = true;
  }
  // Every column is checked as the laps Model reads it (the standings read every lap of a
  // season, so this loop avoids the generic row walk).
  if (times_.empty()) times_.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    LapTime t;
    std::int16_t lap_number = 0;
    const auto e = result.raw(r, event_), l = result.raw(r, lap_), d = result.raw(r, driver_),
               s = result.raw(r, sectors_), tt = result.raw(r, time_);
    if (!e || !l || !d || !s || !tt || !pg::decode_integer(*e, t.event) || !pg::decode_integer(*l, lap_number) ||
        !pg::decode_integer(*d, t.driver) || !orm::is_integer_array(*s) || !pg::decode_integer(*tt, t.time)) {
      error_ = read::row_error<rows::Model>(result);
      return;
    }
    times_.push_back(t);
  }
}

orm::Result<std::vector<LapTime>> LapTimeReader::take() {
  if (error_) return *error_;
  return std::move(times_);
}

orm::Result<std::vector<LapTime>> read_lap_times(const pg::Result& result) {
  LapTimeReader reader;
  reader.add(result);
  return reader.take();
}

asio::awaitable<http::Outcome> get_lap(AppState state, http::Context& ctx) {
  auto q = http::query::read(lap_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto select = orm::find<rows::Entity>()
                    .filter(orm::eq(rows::Column::event_id, q->event))
                    .filter(orm::eq(rows::Column::driver_id, q->driver))
                    .filter(orm::eq(rows::Column::lap, q->lap))
                    .limit(1);
  co_return read::row_or_null_answer<rows::Model>(co_await orm::read(state.db, select.statement()));
}

asio::awaitable<http::Outcome> get_laps(AppState state, http::Context& ctx) {
  auto q = http::query::read(multi_laps_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto listing = orm::find<rows::Entity>()
                     .filter(q->event ? orm::eq(rows::Column::event_id, *q->event) : orm::Condition::always())
                     .filter(q->driver ? orm::eq(rows::Column::driver_id, *q->driver) : orm::Condition::always())
                     .order_by(rows::Column::event_id)
                     .order_by(rows::Column::lap)
                     .order_by(rows::Column::driver_id);
  auto read = [db = state.db, reads = state.reads_under_way, intake = state.intake_lock, listing = std::move(listing),
               pagination = q->pagination] {
    return read::paginate(db, listing, pagination, read::CountSharing{reads->laps_counts, *intake});
  };
  co_return co_await read::shared_answer(state.reads_under_way->laps_pages, *state.intake_lock, ctx.query(), read);
}

}  // namespace api::laps
