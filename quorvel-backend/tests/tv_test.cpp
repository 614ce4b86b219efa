// The driver list of the TV data set (api/tv/tv.hpp).

#include "api/tv/tv.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace entity = quorvel_db::entity;

namespace {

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
