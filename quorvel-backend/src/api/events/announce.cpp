/*
 * Awaits one Socket.IO broadcast and turns its error code into text, so an empty optional means
 * success.
 */
#include "api/events/announce.hpp"

#include <utility>

namespace api::events {

boost::asio::awaitable<std::optional<std::string>> announce(socketio::SocketIo io, std::string name, std::string json) {
  if (auto ec = co_await io.emit(std::move(name), std::move(json)))
    co_return "Socket.io emit should have no reason to fail: " + ec.message();
  co_return std::nullopt;
}

}  // namespace api::events
