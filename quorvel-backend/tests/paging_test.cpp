// The paging rule of the read endpoints (api/read/paging.hpp): page size, offset and last page.

#include "api/read/paging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

TEST(Paging, SizeOffsetAndLastPage) {
  using api::read::last_page;
  using api::read::page_offset;
  using api::read::page_size;
  // Sizes are held between 1 and 1000: 0 rises to 1, 1001 falls to 1000.
  EXPECT_EQ(page_size(0), 1u);
  EXPECT_EQ(page_size(1), 1u);
  EXPECT_EQ(page_size(100), 100u);
  EXPECT_EQ(page_size(1000), 1000u);
  EXPECT_EQ(page_size(1001), 1000u);
  EXPECT_EQ(page_size(std::numeric_limits<std::uint64_t>::max()), 1000u);

  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // The offset is page times size, 3 * 100 = 300, and must fit a signed 64-bit integer.
  EXPECT_EQ(page_offset(3, 100), 300);
  EXPECT_EQ(page_offset(static_cast<std::uint64_t>(max), 1), max);
  EXPECT_EQ(page_offset(static_cast<std::uint64_t>(max) + 1, 1), std::nullopt);
  // The division rounds down, so this is the last page that fits; the next gives nullopt, not a
  // wrapped offset.
  EXPECT_EQ(page_offset(static_cast<std::uint64_t>(max) / 1000, 1000), max / 1000 * 1000);
  EXPECT_EQ(page_offset(static_cast<std::uint64_t>(max) / 1000 + 1, 1000), std::nullopt);
  EXPECT_EQ(page_offset(std::numeric_limits<std::uint64_t>::max(), 1000), std::nullopt);

  // Pages count from 0 and no rows means no last page: 100 rows end on page 0, 101 on page 1.
  EXPECT_EQ(last_page(0, 100), std::nullopt);
  EXPECT_EQ(last_page(1, 100), 0u);
  EXPECT_EQ(last_page(100, 100), 0u);
  EXPECT_EQ(last_page(101, 100), 1u);
  EXPECT_EQ(last_page(200, 100), 1u);
  EXPECT_EQ(last_page(250, 100), 2u);
  EXPECT_EQ(last_page(7, 1), 6u);
}

}  // namespace
