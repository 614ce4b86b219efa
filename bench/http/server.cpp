// A server with one small fixed JSON route, for wrk. Prints its port and serves until killed.
// Usage: server [address [threads]]; threads defaults to the hardware thread count.
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;

const std::string body =
    R"({"id":7,"name":"Bench Driver","name_short":"BDR","start_no":42,"laps":[31245,30987,31002]})";

asio::awaitable<http::Outcome> fixed(http::Context&) { co_return http::json(body); }

}  // namespace

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  http::Runtime runtime(threads);  // at least one thread whatever it is given
  http::Router router;
  router.route(http::verb::get, "/api/v2/bench", fixed);
  http::Server server(runtime, std::move(router));
  if (auto ec = server.bind(address)) {
    std::cerr << ec.message() << '\n';
    return 101;
  }
  std::cout << server.local_endpoint().port() << std::endl;
  asio::co_spawn(runtime.main(), server.serve(), [](std::exception_ptr, boost::system::error_code ec) {
    if (ec) std::cerr << ec.message() << '\n';
  });
  runtime.run();
}
