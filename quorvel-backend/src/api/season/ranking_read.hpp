#pragma once

#include "api/season/season.hpp"

#include <http/handler.hpp>

#include <optional>
#include <vector>

namespace api::season {

// What a read of a season's laps gave: every driver with a lap, ranked; or that there is no
// season; or the end of the request.
struct SeasonRanking {
  std::optional<http::Abort> failed;
  bool no_season = false;
  std::vector<DriverSeasonStanding> ranked;
};

}  // namespace api::season
