#pragma once

#include "api/events/envelope.hpp"
#include "app_state.hpp"

#include <http/handler.hpp>
#include <http/response.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>

// The four acting roads of the intake. Each is entered with the intake lock held (post.cpp)
// and ends in one of three ways: 200 with an empty body, a plain-text refusal (409), or
// http::Abort with the message that goes to standard error (no answer is sent). What an
// earlier step wrote stays written when a later step fails; only a lap and the records it
// wins are one transaction.
namespace api::events {

// 409 "No event is open": the answer to a lap or a status record while the current event id
// is 0 (none was ever started, or a status change ended it). Every row of those roads names
// its event, and event 0 has no row, so they are refused before anything is written.
::http::Response no_event_open();

// "ui.lap_update": stores a new car and driver, links the driver to the current event,
// detects records, stores the lap.
boost::asio::awaitable<::http::Outcome> lap_road(const AppState& state, const LapUpdate& lap);
// "event.start": stores the new event and makes it the current one.
boost::asio::awaitable<::http::Outcome> event_start_road(const AppState& state, const EventInfo& info);
// "event.change_status": opens a practice, ends the current event or records a status.
boost::asio::awaitable<::http::Outcome> status_change_road(const AppState& state, const EventStatusChange& change,
                                                         std::int64_t time);
// "util.set_active_track": stores a new track and makes the track the active one.
boost::asio::awaitable<::http::Outcome> active_track_road(const AppState& state, const TrackInfo& track);

}  // namespace api::events
