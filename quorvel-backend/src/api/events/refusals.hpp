#pragma once

#include <http/response.hpp>

#include <array>
#include <string>
#include <string_view>

// The texts of the intake's 409 answers, with which the race state refuses an event: named
// once for the handlers that answer them and for the API document that lists them.
namespace api::events::refusals {

// A lap or a status record while the current event id is 0 (none was ever started, or a
// status change ended it). Every row of those handlers names its event, and event 0 has no
// row, so they are refused before anything is written.
inline constexpr std::string_view no_event_open = "No event is open";
// A lap whose row is stored already.
inline constexpr std::string_view lap_stored = "Lap already stored";
// An event start with an id that is stored.
inline constexpr std::string_view event_stored = "Event already stored";
// A status row of the event at that `time` that is stored.
inline constexpr std::string_view status_stored = "Status change already stored";
// An event start for a track without a tracks row.
inline constexpr std::string_view track_not_stored = "Track not stored";

// Every one of them, in the order the document lists them.
inline constexpr std::array all{no_event_open, lap_stored, event_stored, status_stored, track_not_stored};

// The 409 answer with `text`.
inline http::Response answer(std::string_view text) { return http::text(http::status::conflict, std::string(text)); }

}  // namespace api::events::refusals
