#pragma once

#include <orm/orm.hpp>
#include <pg/pg.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The laps rows that the race points are counted from (an event's standings, a season's),
// reduced to what the points need of each.
namespace api::read {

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

}  // namespace api::read
