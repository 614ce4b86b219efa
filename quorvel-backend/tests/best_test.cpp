// The per-sector selection of the best lists (api/best/best.hpp).

#include "api/best/best.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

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

}  // namespace
