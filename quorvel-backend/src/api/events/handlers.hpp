#pragma once

#include "api/errors.hpp"
#include "api/events/envelope.hpp"
#include "api/events/refusals.hpp"
#include "app_state.hpp"

#include <http/handler.hpp>
#include <http/response.hpp>
#include <socketio/socketio.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>

// The four acting handlers of the intake. Each is entered with the intake lock held (post.cpp)
// and ends in one of three ways: 200 with an empty body, a plain-text refusal (409, or 422 for
// an instant outside the calendar), or http::Abort with the message that goes to standard
// error (no answer is sent). What an
// earlier step wrote stays written when a later step fails; only a lap and the records it
// wins are one transaction.
namespace api::events {

// Sends the live event `name` with one JSON argument to every client of namespace "/" and
// waits until the broadcast has been handed to every client; a failed emit ends the request
// ("Socket.io emit should have no reason to fail: ...").
//
// The intake's eight events: "added_driver", "new_lap", "track_best", "event_best",
// "driver_best_event" (entity rows), "new_event" (events row), "event_state" (the live
// status), "new_track" (the bare track id).
inline boost::asio::awaitable<Step<>> announce(socketio::SocketIo io, std::string name, std::string json) {
  if (auto ec = co_await io.emit(std::move(name), std::move(json)))
    co_return abort_request("Socket.io emit should have no reason to fail: " + ec.message());
  co_return Step<>{};
}

// "ui.lap_update": stores a new car and driver, links the driver to the current event,
// detects records, stores the lap.
boost::asio::awaitable<http::Outcome> handle_lap(const AppState& state, const LapUpdate& lap);
// "event.start": stores the new event and makes it the current one; 409 "Event already
// stored" for an id that is stored, "Track not stored" for a track without a tracks row,
// 422 for an `event_id` outside the calendar (as for a practice that "event.change_status"
// opens, at its `time`).
boost::asio::awaitable<http::Outcome> handle_event_start(const AppState& state, const EventInfo& info);
// "event.change_status": opens a practice, ends the current event or records a status; 409
// "Status change already stored" for a status row of the event at that `time` that is stored.
boost::asio::awaitable<http::Outcome> handle_status_change(const AppState& state, const EventStatusChange& change,
                                                             std::int64_t time);
// "util.set_active_track": stores a new track and makes the track the active one.
boost::asio::awaitable<http::Outcome> handle_active_track(const AppState& state, const TrackInfo& track);

}  // namespace api::events
