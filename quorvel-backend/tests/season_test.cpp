// Season standings (api/season/season.hpp): ranks, points, races and listed drivers.

#include "api/season/season.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(SeasonStandings, RanksPointsRacesAndListedDrivers) {
  using api::read::LapTime;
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
  std::vector<api::read::LapTime> laps;
  for (std::int16_t d = 1; d <= 130; ++d) laps.push_back({static_cast<std::int64_t>(d), d, 1});  // one event each
  const auto rows = api::season::season_standings(laps, {130});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rank, 130);  // 130 winners with 25 each, ranked by id
  EXPECT_EQ(rows[0].points, 25);
}

}  // namespace
