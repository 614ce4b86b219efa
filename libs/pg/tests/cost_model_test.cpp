// The readers' cost model: what it keeps, how fast it follows a change, and its bound.
#include "cost_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pg::detail::CostModel;
using namespace std::chrono_literals;

double micros(pg::Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

TEST(CostModel, AnUntimedTextIsUnknownAndItsFirstTimeIsKeptAsIs) {
  CostModel m;
  EXPECT_FALSE(m.of("SELECT 1"));
  m.record("SELECT 1", 800us);
  ASSERT_TRUE(m.of("SELECT 1"));
  EXPECT_EQ(*m.of("SELECT 1"), 800us);
  EXPECT_FALSE(m.of("SELECT 2")) << "a text is timed by itself";
}

TEST(CostModel, FollowsAChangeWithAQuarterOfTheWeightOnTheNewestTime) {
  struct Case {
    const char* what;
    std::vector<pg::Clock::duration> times;
    pg::Clock::duration usual;
  };
  // Each new time moves the estimate a quarter of the gap: 400us then 2000us gives 400 + 1600/4 =
  // 800us. After six reads of 10ms the starting gap of 9900us shrinks by 0.75^6 to about 1762us,
  // hence roughly 8238us.
  const Case cases[] = {
      {"steady", {400us, 400us, 400us}, 400us},
      {"one slow read moves it a quarter", {400us, 2000us}, 800us},
      {"a lasting change shows within a few reads", {100us, 10ms, 10ms, 10ms, 10ms, 10ms, 10ms}, 8'238'011ns},
      {"times of zero are not timings", {400us, 0us, 0us}, 400us},
  };
  for (const Case& c : cases) {
    // A fresh model per case, since all cases record under the same text.
    CostModel m;
    for (auto t : c.times) m.record("SELECT $1", t);
    ASSERT_TRUE(m.of("SELECT $1")) << c.what;
    // The 1us tolerance absorbs rounding in the repeated averaging.
    EXPECT_NEAR(micros(*m.of("SELECT $1")), micros(c.usual), 1.0) << c.what;
  }
}

TEST(CostModel, KeepsAtMostItsBoundOfTextsAndStillUpdatesThoseItKeeps) {
  CostModel m;
  for (std::size_t i = 0; i < CostModel::max_texts + 10; ++i) m.record("SELECT " + std::to_string(i), 1ms);
  EXPECT_EQ(m.size(), CostModel::max_texts);
  // Numbering starts at zero, so this is the first text past the bound.
  EXPECT_FALSE(m.of("SELECT " + std::to_string(CostModel::max_texts)));
  m.record("SELECT 0", 5ms);
  // 1ms + (5ms - 1ms)/4 = 2ms; had the text been dropped, its time would restart at 5ms.
  EXPECT_EQ(*m.of("SELECT 0"), 2ms);
}

}  // namespace
