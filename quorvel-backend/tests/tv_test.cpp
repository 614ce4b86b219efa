// The driver list of the TV data set (api/tv/tv.hpp).

#include "api/tv/tv.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace entity = quorvel_db::entity;

namespace {

// Checks that the list follows driver_ids and not the cache: the ids set the order, a repeated id
// yields its driver again, and an id without a cached driver is passed over.
TEST(TvData, EventDriversFollowDriverIds) {
  using entity::drivers::Model;
  const std::vector<Model> cache{Model{4, "Four", {}, {}, {}, {}, {}, {}, {}},
                                 Model{2, "Two", {}, {}, {}, {}, {}, {}, {}}};
  const auto names_of = [&](const entity::events::Model& event) {
    std::vector<std::string> names;
    api::tv::for_each_event_driver(event, cache, [&](const Model& d) { names.push_back(d.name); });
    return names;
  };
  entity::events::Model event{};
  EXPECT_TRUE(names_of(event).empty());  // driver_ids null
  // The cache holds 4 before 2, so getting Two, Four, Two from 2, 99, 4, 2 rules out both cache
  // order and removal of duplicates.
  event.driver_ids = std::vector<std::int16_t>{2, 99, 4, 2};
  EXPECT_EQ(names_of(event), (std::vector<std::string>{"Two", "Four", "Two"}));
}

}  // namespace
