// Race points (shared_types/points.hpp): an event's points by place, the points table and the
// tally of each driver's laps.

#include "shared_types/points.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace entity = quorvel_db::entity;

namespace {

using entity::laps::Model;

// Laps of one event: (driver, lap time) each.
std::vector<Model> laps(std::initializer_list<std::pair<std::int16_t, std::int32_t>> list) {
  std::vector<Model> out;
  std::int16_t n = 0;
  for (auto [driver, time] : list) out.push_back(Model{1700000000000, ++n, driver, {}, time});
  return out;
}

// n laps of `time` each for `driver`.
void add(std::vector<Model>& out, std::int16_t driver, int n, std::int32_t time) {
  for (int i = 0; i < n; ++i) out.push_back(Model{1, static_cast<std::int16_t>(out.size() + 1), driver, {}, time});
}

TEST(EvaluateEventPoints, Table) {
  std::vector<Model> eight;  // drivers 1..8 with 8..1 laps: places 1 to 8
  for (std::int16_t d = 1; d <= 8; ++d) add(eight, d, 9 - d, 100);
  std::vector<Model> big;  // sums beyond 32 bits: 3 laps near the int32 maximum
  add(big, 1, 3, std::numeric_limits<std::int32_t>::max());
  add(big, 2, 3, std::numeric_limits<std::int32_t>::max() - 1);

  struct Case {
    const char* name;
    std::vector<Model> laps;
    std::int16_t driver;
    std::int16_t points;
  };
  const std::vector<Case> cases = {
      {"alone scores 25", laps({{7, 500}, {7, 900}}), 7, 25},
      {"more laps beat a smaller sum", laps({{1, 1000}, {1, 1000}, {2, 10}}), 1, 25},
      {"fewer laps place second", laps({{1, 1000}, {1, 1000}, {2, 10}}), 2, 18},
      // The worked example: equal laps, the smaller summed time places higher.
      {"equal laps, smaller sum first", laps({{4, 450}, {4, 450}, {7, 425}, {7, 425}, {9, 700}}), 7, 25},
      {"equal laps, larger sum second", laps({{4, 450}, {4, 450}, {7, 425}, {7, 425}, {9, 700}}), 4, 18},
      {"fewer laps third", laps({{4, 450}, {4, 450}, {7, 425}, {7, 425}, {9, 700}}), 9, 15},
      {"full tie: lower id first", laps({{5, 50}, {5, 50}, {3, 60}, {3, 40}}), 3, 25},
      {"full tie: higher id second", laps({{5, 50}, {5, 50}, {3, 60}, {3, 40}}), 5, 18},
      {"4th place", eight, 4, 12},
      {"5th place", eight, 5, 10},
      {"6th place", eight, 6, 8},
      {"7th place scores 0", eight, 7, 0},
      {"8th place scores 0", eight, 8, 0},
      {"driver without a lap", eight, 42, 0},
      {"empty list", {}, 1, 0},
      {"64-bit sums: smaller sum first", big, 2, 25},
      {"64-bit sums: larger sum second", big, 1, 18},
      {"negative times compare signed", laps({{1, -5}, {2, 5}}), 1, 25},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_types::evaluate_event_points(c.laps, c.driver), c.points) << c.name;
    // The order of the laps never matters.
    std::vector<Model> reversed(c.laps.rbegin(), c.laps.rend());
    EXPECT_EQ(shared_types::evaluate_event_points(reversed, c.driver), c.points) << c.name << " (reversed)";
  }
}

TEST(PlaceDrivers, PointsTableByPlace) {
  std::vector<shared_types::LapTally> tallies;
  for (std::int16_t d = 1; d <= 7; ++d) tallies.push_back({d, 10 - d, 0});
  const auto placed = shared_types::place_drivers(tallies);
  std::vector<std::int16_t> points;
  for (const auto& p : placed) points.push_back(p.points);
  EXPECT_EQ(points, (std::vector<std::int16_t>{25, 18, 15, 12, 10, 8, 0}));
}

// The tally follows each driver whatever order his laps come in: the orders a race gives
// (lap by lap, drivers in one order; drivers dropping out or joining late) and others.
TEST(EventTally, CountsAndSumsEachDriversLapsInAnyOrder) {
  using Laps = std::vector<std::pair<std::int16_t, std::int32_t>>;
  auto lap_by_lap = [](int laps, std::vector<std::int16_t> drivers) {
    Laps out;
    for (int l = 1; l <= laps; ++l)
      for (std::int16_t d : drivers) out.emplace_back(d, 1000 * d + l);
    return out;
  };
  Laps late = lap_by_lap(3, {1, 2, 3});
  for (auto lap : lap_by_lap(2, {4, 1, 2, 3})) late.push_back(lap);
  Laps dropping = lap_by_lap(2, {1, 2, 3});
  for (auto lap : lap_by_lap(2, {1, 3})) dropping.push_back(lap);
  const std::vector<std::pair<const char*, Laps>> cases = {
      {"lap by lap", lap_by_lap(5, {3, 1, 2})},
      {"one driver", lap_by_lap(4, {9})},
      {"a driver joins late", late},
      {"a driver drops out", dropping},
      {"one driver's laps together", {{2, 5}, {2, 6}, {2, 7}, {1, 1}, {1, 2}, {3, 9}}},
      {"shuffled", {{5, 1}, {2, 2}, {5, 3}, {5, 4}, {7, 5}, {2, 6}, {7, 7}, {5, 8}}},
  };
  for (const auto& [name, list] : cases) {
    std::map<std::int16_t, std::pair<std::int64_t, std::int64_t>> expected;
    for (auto [driver, time] : list) {
      ++expected[driver].first;
      expected[driver].second += time;
    }
    shared_types::EventTally tally;
    for (int round = 0; round < 2; ++round) {  // again after take(): the tally starts afresh
      for (auto [driver, time] : list) tally.add(driver, time);
      std::map<std::int16_t, std::pair<std::int64_t, std::int64_t>> got;
      for (const auto& t : tally.take()) {
        EXPECT_FALSE(got.contains(t.driver)) << name << ": driver " << t.driver << " tallied twice";
        got[t.driver] = {t.laps, t.time};
      }
      EXPECT_EQ(got, expected) << name << ", round " << round;
    }
  }
}

}  // namespace
