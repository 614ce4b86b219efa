#pragma once
// Socket.IO 5 / Engine.IO 4 server: long-polling and WebSocket below "/socket.io",
// namespace "/" only, broadcasts to every client of "/".
//
//   socketio::SocketIo io(ioc.get_executor());          // production settings
//   http::Router app;
//   app.fallback(io.layer(http::default_fallback()));   // "/socket.io..." here, else 404
//   ...
//   if (auto ec = co_await io.emit("new_lap", lap_json)) { ... }
//
// Copies of a SocketIo share one server. When the last copy goes, every client is closed.

#include "http/handler.hpp"
#include "socketio/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace socketio {

namespace asio = boost::asio;

// The request path: every request whose path begins with it (a plain prefix test).
inline constexpr std::string_view path_prefix = "/socket.io";

// A client that joined namespace "/".
struct Socket {
  std::string id;
};

// Runs as a task of its own for every client that joins "/".
using ConnectHandler = std::function<void(Socket)>;

// Why a broadcast was refused.
enum class Errc {
  invalid_event_name = 1,  // a name the client library reserves ("connect", "disconnect", ...)
  invalid_payload,         // the payload is not one JSON value
};
const boost::system::error_category& error_category();
boost::system::error_code make_error_code(Errc e);

class SocketIo {
 public:
  // A session's strand and timers run on the executor of the request that opened it;
  // the connect handler runs on `executor`.
  explicit SocketIo(asio::any_io_executor executor, Settings settings = {}, ConnectHandler on_connect = {});

  const Settings& settings() const;

  // A handler for the router's fallback: serves requests whose path begins with
  // "/socket.io" and hands every other request to `next`.
  http::Handler layer(http::Handler next) const;

  // Sends the event `name` with the one argument `json` (a serialised JSON value) to every
  // client of "/". Completes once every client's copy is queued; a client whose queue is
  // full is disconnected instead and does not hold back the others.
  asio::awaitable<boost::system::error_code> emit(std::string name, std::string json) const;

  // Clients currently joined to "/".
  std::size_t client_count() const;
  // Engine.IO sessions in memory, joined or not, including ended ones whose connections
  // are still being shut.
  std::size_t session_count() const;

  // Closes every client's session (new clients are still accepted).
  void close() const;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

}  // namespace socketio

template <>
struct boost::system::is_error_code_enum<socketio::Errc> : std::true_type {};
