// The standings of one event (api/events/read.hpp).

#include "api/events/read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

TEST(EventStandings, FollowPointsKeepListOrderOnTies) {
  const std::vector<shared_types::EventPoints> points{{7, 25}, {4, 18}, {9, 15}};
  using Pairs = std::vector<std::pair<std::int16_t, std::int16_t>>;
  EXPECT_EQ(api::events::event_standings({4, 7}, points), (Pairs{{7, 25}, {4, 18}}));
  // Unknown drivers score 0 and keep their list order among themselves; a repeated id gives
  // two pairs.
  EXPECT_EQ(api::events::event_standings({8, 9, 3, 7, 9}, points), (Pairs{{7, 25}, {9, 15}, {9, 15}, {8, 0}, {3, 0}}));
  EXPECT_EQ(api::events::event_standings({}, points), Pairs{});
}

}  // namespace
