#pragma once

#include <quorvel_db/entity/laps.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// Championship points of one event: drivers are placed by laps completed, then by their
// summed lap time (the smaller sum places higher), then by driver id; the first six places
// score from a fixed table.
namespace shared_types {

// Points by place, 0 being first place; places past the table score 0.
inline constexpr std::array<std::int16_t, 6> points_table{25, 18, 15, 12, 10, 8};

// The points of place `place` (0 for first).
std::int16_t points_for_place(std::size_t place);

// One driver's laps in one event. Sums are 64-bit: a long race would overflow 32 bits.
struct LapTally {
  std::int16_t driver = 0;
  std::int64_t laps = 0;
  std::int64_t time = 0;
};

// One driver's result in one event.
struct EventPoints {
  std::int16_t driver = 0;
  std::int16_t points = 0;
};

// Places every tallied driver of one event and gives each his points, best place first.
// The tallies hold each driver at most once.
std::vector<EventPoints> place_drivers(std::vector<LapTally> tallies);

// The points that `driver` earned in the event whose laps are `laps` (laps of one event,
// any drivers, any order). A driver without a lap in the list scores 0.
std::int16_t evaluate_event_points(std::span<const quorvel_db::entity::laps::Model> laps, std::int16_t driver);

// Collects per-driver tallies of one event lap by lap.
class EventTally {
 public:
  void add(std::int16_t driver, std::int32_t lap_time);
  const std::vector<LapTally>& tallies() const { return tallies_; }
  std::vector<LapTally> take() {
    std::vector<LapTally> out = std::move(tallies_);
    tallies_.clear();
    next_ = 0;
    return out;
  }

 private:
  std::vector<LapTally> tallies_;  // few drivers per event: a linear search is cheapest
  std::size_t next_ = 0;           // the tally that the next lap's driver likely has
};

}  // namespace shared_types
