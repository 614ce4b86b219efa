// The Socket.IO server under benchmark: the HTTP server with the Socket.IO layer on its
// fallback and one route, POST /emit, that broadcasts its body as a "new_lap" event and
// answers once the broadcast completed, as the race-event intake does.
// Usage: socketio_bench_server [threads]; prints the port it listens on.

#include "http/router.hpp"
#include "http/server.hpp"
#include "socketio/socketio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <sys/resource.h>

namespace asio = boost::asio;

namespace {

asio::awaitable<http::Outcome> emit(socketio::SocketIo io, http::Context& ctx) {
  if (auto failed = co_await ctx.read_body()) co_return std::move(*failed);
  if (auto ec = co_await io.emit("new_lap", ctx.body())) co_return http::text(http::status::bad_request, ec.message());
  co_return http::empty();
}

void raise_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  raise_fd_limit();
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency();
  http::Runtime runtime(threads);  // at least one thread whatever it is given
  socketio::SocketIo io(runtime.main().get_executor());
  http::StatefulRouter<socketio::SocketIo> routes;
  routes.route(http::verb::post, "/emit", emit);
  http::Router app = std::move(routes).with_state(io);
  app.fallback(io.layer(http::default_fallback()));
  http::Server server(runtime, std::move(app));
  if (auto ec = server.bind("127.0.0.1:0")) {
    std::cerr << ec.message() << '\n';
    return 1;
  }
  std::cout << server.local_endpoint().port() << std::endl;
  asio::co_spawn(runtime.main(), server.serve(), asio::detached);
  runtime.run();
}
