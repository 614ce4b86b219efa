#pragma once

#include "api/read/paging.hpp"
#include "api/read/since_intake.hpp"
#include "api/read/shared_read.hpp"
#include "api/season/ranking_read.hpp"
#include "api/tv/track_read.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace api {

// The reads under way that answers share, one set per server state (AppState::reads_under_way):
// their keys count that state's own writes (the intake's turns, the tracks it stored), which
// another state counts from 0 as well, so no other state's answers may share them.
struct ReadsUnderWay {
  read::SharedRead<tv::TrackKey, tv::TrackOutcome> active_track;  // tv_data
  // tv_data's text of the current event and its drivers, as last written.
  std::atomic<std::shared_ptr<const tv::EventText>> event_text;
  // The standings: of the season given, or of the newest (none). Only the intake writes
  // seasons, events and laps.
  read::SharedRead<read::SinceIntake<std::optional<std::int16_t>>, season::SeasonRanking> season_ranking;
  // A standings read runs on the side thread now: one at a time goes there.
  std::atomic<bool> season_on_side{false};
  read::SharedAnswers laps_pages;    // /api/v2/laps
  read::SharedCounts laps_counts;    // the counts of its listings, whichever page is asked for
  read::SharedAnswers events;        // /api/v3/event
  read::SharedAnswers drivers;       // /api/v2/drivers
  read::SharedAnswers driver_by_id;  // /api/v2/driver/by-id/{driver}, by the driver's id
};

}  // namespace api
