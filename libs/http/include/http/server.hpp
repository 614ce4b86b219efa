#pragma once
// The HTTP/1.1 listener.
//
//   http::Runtime runtime(http::worker_thread_count());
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
// and the connection is closed; no h2 upgrade is offered. The request head must arrive
// within head_timeout (an idle keep-alive connection is closed after it too); each body
// read must bring data within io_timeout, and an answer must be written within io_timeout.
// No deadline runs while a handler works.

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

struct Options {
  std::size_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 2097152;
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(30);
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
