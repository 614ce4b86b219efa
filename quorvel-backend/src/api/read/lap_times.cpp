/*
 * Reduces laps rows to the few fields the race points need, while still refusing rows that the
 * full Model would not accept. add() can be called once per result and gathers rows until one
 * fails. take() then gives either all the rows or the first error.
 */
#include "api/read/lap_times.hpp"

#include "api/read/rows.hpp"

#include <quorvel_db/entity/laps.hpp>
#include <orm/row_writer.hpp>

namespace api::read {

namespace laps = quorvel_db::entity::laps;

void LapTimeReader::add(const pg::Result& result) {
  if (error_) return;
  // Column positions are looked up once and reused for later results, so those must have the same
  // column order.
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
    // The lap number and sector times are checked but not kept.
    if (!e || !l || !d || !s || !tt || !pg::decode_integer(*e, t.event) || !pg::decode_integer(*l, lap_number) ||
        !pg::decode_integer(*d, t.driver) || !orm::is_integer_array(*s) || !pg::decode_integer(*tt, t.time)) {
      // The full Model reader runs again here just to word the error. Rows gathered earlier stay
      // counted in size(), but take() returns the error instead.
      error_ = row_error<laps::Model>(result);
      return;
    }
    times_.push_back(t);
  }
}

orm::Result<std::vector<LapTime>> LapTimeReader::take() {
  if (error_) return *error_;
  // Moves the rows out, so take() is meant to be called once, at the end.
  return std::move(times_);
}

orm::Result<std::vector<LapTime>> read_lap_times(const pg::Result& result) {
  LapTimeReader reader;
  reader.add(result);
  return reader.take();
}

}  // namespace api::read
