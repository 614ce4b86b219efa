/*
 * Turns the laps of one event into championship points. EventTally sums laps and time per driver,
 * place_drivers sorts those sums and pairs each position with its points, and
 * evaluate_event_points runs both to pick out one driver.
 */
#include "shared_types/points.hpp"

#include <algorithm>

namespace shared_types {

std::int16_t points_for_place(std::size_t place) { return place < points_table.size() ? points_table[place] : 0; }

std::vector<EventPoints> place_drivers(std::vector<LapTally> tallies) {
  // Laps 10, 10 and 9 with times 900, 890 and 700 place the second driver first, then the first,
  // then the third. The driver id settles full ties, so the order never depends on the input's.
  std::sort(tallies.begin(), tallies.end(), [](const LapTally& a, const LapTally& b) {
    if (a.laps != b.laps) return a.laps > b.laps;
    if (a.time != b.time) return a.time < b.time;
    return a.driver < b.driver;
  });
  std::vector<EventPoints> out;
  out.reserve(tallies.size());
  for (std::size_t place = 0; place < tallies.size(); ++place)
    out.push_back(EventPoints{tallies[place].driver, points_for_place(place)});
  return out;
}

void EventTally::add(std::int16_t driver, std::int32_t lap_time) {
  // Laps mostly come lap by lap with the drivers in the same order each time: the tally after
  // the last one's is tried first.
  if (++next_ >= tallies_.size()) next_ = 0;
  // For drivers 4, 7, 4, 7 the first two laps search and append; the later two match directly.
  if (next_ >= tallies_.size() || tallies_[next_].driver != driver) {
    auto it = std::find_if(tallies_.begin(), tallies_.end(), [&](const LapTally& t) { return t.driver == driver; });
    if (it == tallies_.end()) it = tallies_.insert(tallies_.end(), LapTally{driver, 0, 0});
    next_ = static_cast<std::size_t>(it - tallies_.begin());
  }
  tallies_[next_].laps += 1;
  tallies_[next_].time += lap_time;
}

std::int16_t evaluate_event_points(std::span<const quorvel_db::entity::laps::Model> laps, std::int16_t driver) {
  EventTally tally;
  for (const auto& lap : laps) tally.add(lap.driver_id, lap.total_time);
  for (const EventPoints& p : place_drivers(tally.take()))
    if (p.driver == driver) return p.points;
  return 0;
}

}  // namespace shared_types
