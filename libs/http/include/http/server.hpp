#pragma once
// The HTTP/1.1 listener.
//
//   asio::io_context ioc;
//   http::Server server(ioc, std::move(router));
//   std::cout << "Listening on [::]:3000" << std::endl;
//   if (auto ec = server.bind("[::]:3000")) { std::cerr << ec.message() << '\n'; ... }
//   asio::co_spawn(ioc, server.serve(), ...);
//   http::run(ioc, http::worker_thread_count());
//
// bind takes "host:port" with an IPv6 host in brackets ("[::]:3000", "127.0.0.1:0");
// port 0 picks an ephemeral port (see local_endpoint). An IPv6 listener is dual-stack
// (IPV6_V6ONLY off) so IPv4 clients reach it too; SO_REUSEADDR is set. A failure is
// returned as a value whose message() is the system's text.
//
// serve() runs the accept loop; every accepted connection is served by a coroutine of its
// own on a strand of the io_context, so the io_context may be run by any number of threads.
// Per connection: HTTP/1.1 keep-alive and pipelining (answered in order), HTTP/1.0,
// chunked request bodies, Expect: 100-continue (see handler.hpp). A malformed request, a
// request head over the header limit and an HTTP/2 prior-knowledge preface are answered 400
// and the connection is closed; no h2 upgrade is offered. The request head must arrive
// within head_timeout (an idle keep-alive connection is closed after it too); each body
// read must bring data within io_timeout, and an answer must be written within io_timeout.
// No deadline runs while a handler works.

#include "http/router.hpp"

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
  Server(asio::io_context& ioc, Router router, Options options = {});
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

// QUORVEL_WORKER_THREADS when it holds a positive integer, else the hardware thread count
// (at least 1).
unsigned worker_thread_count();

// Runs `ioc` on `threads` threads, the calling thread being one of them; returns when the
// io_context runs out of work or is stopped. An exception escaping a task is written to
// standard error and the thread runs on.
void run(asio::io_context& ioc, unsigned threads);

}  // namespace http
