#pragma once
// The HTTP/1.1 listener.
//
//   http::Runtime runtime(threads);
//   http::Server server(runtime, std::move(router));
//   std::cout << "Listening on [::]:3000" << std::endl;
//   if (auto ec = server.bind("[::]:3000")) { std::cerr << ec.message() << '\n'; ... }
//   asio::co_spawn(runtime.main(), server.serve(), ...);
//   runtime.run();
//
// bind takes "host:port" with an IPv6 host in brackets ("[::]:3000", "127.0.0.1:0");
// port 0 picks an ephemeral port (see local_endpoint). An IPv6 listener is dual-stack
// (IPV6_V6ONLY off) so IPv4 clients reach it too; SO_REUSEADDR is set. A failure is
// returned as a value whose message() is the system's text.
//
// serve() runs the accept loop; every accepted connection is served by a coroutine of its
// own, on the runtime's contexts in turn (or on the one io_context given). The io_context
// may be run by any number of threads.
// Per connection: HTTP/1.1 keep-alive and pipelining (answered in order), HTTP/1.0,
// chunked request bodies, Expect: 100-continue (see handler.hpp). A malformed request, a
// request head over the header limit and an HTTP/2 prior-knowledge preface are answered 400
// and the connection is closed; no h2 upgrade is offered. So is a request whose
// Transfer-Encoding does not end in "chunked", or that sends Transfer-Encoding with
// HTTP/1.0: its body cannot be delimited, and reading on would run the body as a request.
//
// Deadlines and caps (Options; the defaults below are the production settings):
// - the first byte of a request must come within idle_timeout (a fresh connection and an
//   idle keep-alive one alike); from that byte on, the request's head and its body must
//   arrive within request_timeout, however the client spreads them. A request that misses
//   it has its connection closed without an answer. No deadline runs while a handler
//   works; an answer must be written within io_timeout.
// - body_budget bounds the bytes that all connections together hold in request bodies,
//   counted from the start of the body read until the request ends. A body that does not
//   fit is refused with 503 and the connection closed (see handler.hpp).
// - max_connections bounds the open connections, idle keep-alive ones and taken-over ones
//   (while the handler holds Upgrade::slot) included: a connection past it is accepted and
//   closed at once, so the process keeps descriptors for those it serves.
// Every answer carries a Date header (IMF-fixdate) and no Server header.

#include "http/router.hpp"
#include "http/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace http {

using tcp = asio::ip::tcp;

inline constexpr std::size_t default_header_limit = 16 * 1024;
inline constexpr std::uint64_t default_body_limit = 2097152;
inline constexpr std::chrono::seconds default_idle_timeout{30};
inline constexpr std::chrono::seconds default_request_timeout{30};
inline constexpr std::chrono::seconds default_io_timeout{30};
inline constexpr std::uint64_t default_body_budget = 64 * 1024 * 1024;
inline constexpr std::size_t default_max_connections = 10000;

struct Options {
  std::size_t header_limit = default_header_limit;
  std::uint64_t body_limit = default_body_limit;
  std::chrono::steady_clock::duration idle_timeout = default_idle_timeout;
  std::chrono::steady_clock::duration request_timeout = default_request_timeout;
  std::chrono::steady_clock::duration io_timeout = default_io_timeout;
  std::uint64_t body_budget = default_body_budget;
  std::size_t max_connections = default_max_connections;
};

class Server {
 public:
  // Accepts on `ioc` and serves every connection there.
  Server(asio::io_context& ioc, Router router, Options options = {});
  // Accepts on runtime.main() and spreads the connections over the runtime's contexts.
  Server(Runtime& runtime, Router router, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::system::error_code bind(std::string_view address);
  tcp::endpoint local_endpoint() const;

  // Accepts until the listener fails for good; returns that error. Transient accept
  // failures (out of file descriptors, a connection reset before accept) are waited out.
  asio::awaitable<boost::system::error_code> serve();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
