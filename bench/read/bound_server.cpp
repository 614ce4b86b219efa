// The bound of the live-race read: our HTTP server answering GET /api/v2/tv_data with a
// body read once from a file at start and shared by every answer, so that an answer costs
// only its HTTP exchange and its bytes. Listens on the given address, says so on stdout and
// serves until killed.
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;

std::shared_ptr<const std::string> body;

asio::awaitable<http::Outcome> prebuilt(http::Context&) { co_return http::bytes(body, "application/json"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: read_bound_server host:port body-file threads\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  http::Runtime runtime(static_cast<unsigned>(std::atoi(argv[3])));  // the server's thread count
  http::Router router;
  router.route(http::verb::get, "/api/v2/tv_data", prebuilt);
  http::Server server(runtime, std::move(router));
  if (auto ec = server.bind(argv[1])) {
    std::cerr << ec.message() << '\n';
    return 101;
  }
  std::cout << "Listening on " << argv[1] << std::endl;
  asio::co_spawn(runtime.main(), server.serve(), [](std::exception_ptr, boost::system::error_code ec) {
    if (ec) std::cerr << ec.message() << '\n';
  });
  runtime.run();
}
