// The pure parts of the read endpoints: race points, season standings, event standings,
// the per-sector selection of best lists, the paging rule and the TV driver list.

#include "api/best/best.hpp"
#include "api/events/read.hpp"
#include "api/read/paging.hpp"
#include "api/season/season.hpp"
#include "api/tv/tv.hpp"
#include "shared_types/points.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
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

TEST(EventStandings, FollowPointsKeepListOrderOnTies) {
  const std::vector<shared_types::EventPoints> points{{7, 25}, {4, 18}, {9, 15}};
  using Pairs = std::vector<std::pair<std::int16_t, std::int16_t>>;
  EXPECT_EQ(api::events::event_standings({4, 7}, points), (Pairs{{7, 25}, {4, 18}}));
  // Unknown drivers score 0 and keep their list order among themselves; a repeated id gives
  // two pairs.
  EXPECT_EQ(api::events::event_standings({8, 9, 3, 7, 9}, points), (Pairs{{7, 25}, {9, 15}, {9, 15}, {8, 0}, {3, 0}}));
  EXPECT_EQ(api::events::event_standings({}, points), Pairs{});
}

TEST(SeasonStandings, RanksPointsRacesAndListedDrivers) {
  using api::laps::LapTime;
  using Row = api::season::DriverSeasonStanding;
  // Event 10: driver 1 first, driver 2 second. Event 20: driver 2 first, driver 3 second,
  // driver 1 third. Event 30: driver 3 alone.
  const std::vector<LapTime> laps{{20, 2, 50}, {10, 1, 90}, {10, 2, 95}, {20, 3, 60},
                                  {20, 1, 99}, {30, 3, 10}, {10, 1, 90}, {10, 2, 95}};
  // Totals: 1 = 25 + 15 = 40, 2 = 18 + 25 = 43, 3 = 18 + 25 = 43 (tie with 2: lower id first).
  const std::vector<Row> all{{2, 1, 43, {10, 20}}, {3, 2, 43, {20, 30}}, {1, 3, 40, {10, 20}}};
  EXPECT_EQ(api::season::season_standings(laps, {}), all);
  // Listed drivers keep their season rank; duplicates count once; drivers without a lap
  // follow everyone who has one, by id.
  EXPECT_EQ(api::season::season_standings(laps, {1, 9, 1, 5}),
            (std::vector<Row>{{1, 3, 40, {10, 20}}, {5, 4, 0, {}}, {9, 5, 0, {}}}));
  EXPECT_EQ(api::season::season_standings({}, {}), std::vector<Row>{});
  EXPECT_EQ(api::season::season_standings({}, {4}), (std::vector<Row>{{4, 1, 0, {}}}));
  EXPECT_EQ(api::season::to_json(all),
            R"([{"driver":2,"rank":1,"points":43,"races":[10,20]},{"driver":3,"rank":2,"points":43,"races":[20,30]},)"
            R"({"driver":1,"rank":3,"points":40,"races":[10,20]}])");
}

TEST(SeasonStandings, RanksPast127AreTrueValues) {
  std::vector<api::laps::LapTime> laps;
  for (std::int16_t d = 1; d <= 130; ++d) laps.push_back({static_cast<std::int64_t>(d), d, 1});  // one event each
  const auto rows = api::season::season_standings(laps, {130});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rank, 130);  // 130 winners with 25 each, ranked by id
  EXPECT_EQ(rows[0].points, 25);
}

TEST(FastestPerSector, Table) {
  using api::best::SectorTime;
  // Rows as the database gave them: index = position.
  const std::vector<SectorTime> rows{{1, 30}, {0, 90}, {1, 25}, {0, 85}, {0, 99}, {1, 25}, {2, -1}};
  struct Case {
    std::int16_t count;
    std::vector<std::size_t> kept;
  };
  const std::vector<Case> cases = {
      {1, {3, 2, 6}},  // the fastest of each sector; equal times keep row order
      {2, {3, 1, 2, 5, 6}},
      {3, {3, 1, 4, 2, 5, 0, 6}},
      {100, {3, 1, 4, 2, 5, 0, 6}},
      {0, {}},
      {-1, {3, 1, 4, 2, 5, 0, 6}},  // negative: every row, grouped and ordered
      {-32768, {3, 1, 4, 2, 5, 0, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(api::best::fastest_per_sector(rows, c.count), c.kept) << c.count;
  EXPECT_EQ(api::best::fastest_per_sector({}, 3), std::vector<std::size_t>{});
}

TEST(Paging, SizeOffsetAndLastPage) {
  using api::read::last_page;
  using api::read::page_offset;
  using api::read::page_size;
  EXPECT_EQ(page_size(0), 1u);
  EXPECT_EQ(page_size(1), 1u);
  EXPECT_EQ(page_size(100), 100u);
  EXPECT_EQ(page_size(1000), 1000u);
  EXPECT_EQ(page_size(1001), 1000u);
  EXPECT_EQ(page_size(std::numeric_limits<std::uint64_t>::max()), 1000u);

  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(page_offset(3, 100), 300);
  EXPECT_EQ(page_offset(static_cast<std::uint64_t>(max), 1), max);
  EXPECT_EQ(page_offset(static_cast<std::uint64_t>(max) + 1, 1), std::nullopt);
  EXPECT_EQ(page_offset(static_cast<std::uint64_t>(max) / 1000, 1000), max / 1000 * 1000);
  EXPECT_EQ(page_offset(static_cast<std::uint64_t>(max) / 1000 + 1, 1000), std::nullopt);
  EXPECT_EQ(page_offset(std::numeric_limits<std::uint64_t>::max(), 1000), std::nullopt);

  EXPECT_EQ(last_page(0, 100), std::nullopt);
  EXPECT_EQ(last_page(1, 100), 0u);
  EXPECT_EQ(last_page(100, 100), 0u);
  EXPECT_EQ(last_page(101, 100), 1u);
  EXPECT_EQ(last_page(200, 100), 1u);
  EXPECT_EQ(last_page(250, 100), 2u);
  EXPECT_EQ(last_page(7, 1), 6u);
}

TEST(TvData, EventDriversFollowDriverIds) {
  using entity::drivers::Model;
  const std::vector<Model> cache{Model{4, "Four", {}, {}, {}, {}, {}, {}, {}},
                                 Model{2, "Two", {}, {}, {}, {}, {}, {}, {}}};
  entity::events::Model event{};
  EXPECT_TRUE(api::tv::event_drivers(event, cache).empty());  // driver_ids null
  event.driver_ids = std::vector<std::int16_t>{2, 99, 4, 2};
  std::vector<std::string> names;
  for (const auto& d : api::tv::event_drivers(event, cache)) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Two", "Four", "Two"}));
}

}  // namespace
