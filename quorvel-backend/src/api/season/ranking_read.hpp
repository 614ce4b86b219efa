#pragma once

#include "api/season/season.hpp"

#include <http/handler.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace api::season {

// What a read of a season's laps gave: every driver with a lap, ranked, with the JSON of that
// whole list, which every answer that lists no driver sends as it is (encoded once for all the
// answers that share the read); or that there is no season; or the end of the request.
struct SeasonRanking {
  std::optional<http::Abort> failed;
  bool no_season = false;
  std::vector<DriverSeasonStanding> ranked;
  std::shared_ptr<const std::string> ranked_json;
};

}  // namespace api::season
