#pragma once

#include <quorvel_db/entity/tracks.hpp>
#include <orm/orm.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace api::tv {

using TrackRow = orm::Result<std::optional<quorvel_db::entity::tracks::Model>>;

// What a read of the active track gave: its row or failure; with a row, the answer's text up
// to the drivers' '[', written once for all that share the read.
struct TrackOutcome {
  TrackRow row;
  std::string opening;
};

// The read of the active track that an answer shares. The server never changes a stored
// tracks row, and it counts the rows it stores: a read is shared by the answers that began at
// the same count, so none is given a row read before a track it could know of was stored.
// The read runs on the side thread (AppState::side_executor).
struct TrackKey {
  std::int16_t track;
  std::uint64_t tracks_stored;
  friend bool operator==(const TrackKey&, const TrackKey&) = default;
};

// The answer's text from the event's drivers (inside their array) to the event state's key,
// with the versions of the current event and of the driver cache it was written from: shared
// by the answers while both stay as they were.
struct EventText {
  std::uint64_t event_version = 0;
  std::uint64_t drivers_version = 0;
  std::string text;
};

}  // namespace api::tv
