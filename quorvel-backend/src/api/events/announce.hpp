#pragma once

#include <socketio/socketio.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace api::events {

// Sends the live event `name` with one JSON argument to every client of namespace "/" and
// waits until the broadcast has been handed to every client. On failure returns the
// message that ends the request ("Socket.io emit should have no reason to fail: ...").
//
// The intake's eight events: "added_driver", "new_lap", "track_best", "event_best",
// "driver_best_event" (entity rows), "new_event" (events row), "event_state" (the live
// status), "new_track" (the bare track id).
boost::asio::awaitable<std::optional<std::string>> announce(socketio::SocketIo io, std::string name, std::string json);

}  // namespace api::events
