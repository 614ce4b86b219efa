#pragma once
// What a handler sees of a request, and what it hands back.
//
// Handler contract
//   A handler is a coroutine `asio::awaitable<http::Outcome>(http::Context&)`. The Context
//   stays valid until the handler returns. The handler ends in one of three ways:
//   - a Response: sent to the client; the connection stays open for the next request when
//     both sides allow keep-alive;
//   - http::Abort{message}: the request ends without an answer; the message goes to
//     standard error and the connection is closed without a response. An exception that
//     escapes a handler is treated the same way. Either way only this connection is
//     affected and the server goes on serving;
//   - http::Detached{}: the handler has taken the connection over (Context::take_over)
//     and the server no longer touches it.
//
//   A handler that waits (a long-polling GET that answers after up to ~25 s) only holds its
//   own connection: every connection is served by its own coroutine, so other connections
//   go on being served. Requests on one connection are read and answered strictly one
//   after another, so pipelined requests are answered in order.
//
// Body
//   The request body is not read before the handler runs. A handler that wants it calls
//   `co_await ctx.read_body()`; only then is "100 Continue" sent to a client that asked for
//   it. read_body enforces the body limit (2097152 bytes by default) and returns the
//   answer to send when reading fails:
//     413 "Failed to buffer the request body: length limit exceeded"
//     400 "Failed to buffer the request body: " + the reader's error text
//     503 "Failed to buffer the request body: too many request bodies in progress"
//         when the body does not fit in what is left of the server's body budget
//   all "text/plain; charset=utf-8"; the connection is closed after any. When the body
//   misses the request deadline, read_body returns a 400 as well, but the server closes
//   the connection without sending the handler's answer. When a
//   handler answers without reading a body that the request carries (a 415, for one), the
//   connection is closed after the answer as well, since the unread body is still on the
//   wire.
//
// Upgrade / fallback take-over (Socket.IO, WebSocket)
//   A handler (normally the router's fallback) may call `ctx.take_over()`. It receives the
//   connection's beast::tcp_stream (on the connection's executor), the bytes the
//   server has read past the request head, and the request itself, so that
//     beast::websocket::stream<beast::tcp_stream> ws(std::move(up.stream));
//     co_await ws.async_accept(up.request, asio::use_awaitable);
//   completes the handshake on the already-read request. The stream carries no deadline
//   when it is handed over. After take_over the handler must return Detached{} (the
//   server checks and will not touch the stream in any case). The handler may run the
//   taken connection in place (co_await its session loop) or hand it to a coroutine of its
//   own; in both cases the connection coroutine of the server ends once the handler
//   returns.
//   take_over may only be called before read_body; a request with an unread body keeps
//   that body in the stream / buffer handed over.

#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace http {

using verb = beast::http::verb;
// The request head, plus the body once Context::read_body has read it.
using Request = beast::http::request<beast::http::string_body>;

// End the request without an answer; `message` goes to standard error.
struct Abort {
  std::string message;
};

// The handler took the connection over.
struct Detached {};

using Outcome = std::variant<Response, Abort, Detached>;

// What a handler gets when it takes the connection over.
struct Upgrade {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;  // bytes already read after the request head (usually none)
  Request request;
  // Counts the connection against the server's connection cap while it is held: keep it
  // as long as the connection lives.
  std::shared_ptr<void> slot;
};

class Context {
 public:
  virtual ~Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The request head (method, target, version, headers); the body after read_body.
  virtual const Request& request() const = 0;

  verb method() const { return request().method(); }
  // The target up to "?", as sent (not decoded).
  std::string_view path() const;
  // The text after the first "?", not decoded; empty when there is none.
  std::string_view query() const;

  // Path parameters of the matched route, percent-decoded ("+" stays "+"), in the order of
  // the route template. The bytes may not be valid UTF-8: http::path_param checks that.
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  // The decoded value of one parameter, or nullptr when the route has no such parameter.
  const std::string* param(std::string_view name) const;

  // Reads the whole body (see the header comment). std::nullopt on success, else the
  // answer to send.
  virtual asio::awaitable<std::optional<Response>> read_body() = 0;
  // The body read by read_body (empty before).
  const std::string& body() const { return request().body(); }

  // Hands the connection to the caller (see the header comment).
  virtual Upgrade take_over() = 0;

  // Used by the router.
  void set_params(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }

 protected:
  Context() = default;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

using Handler = std::function<asio::awaitable<Outcome>(Context&)>;

}  // namespace http
