#pragma once
// Runs a coroutine that needs a connection pool to completion, for tests.

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <pg/pg.hpp>

namespace testsupport {

namespace asio = boost::asio;

// body(pool) runs with a fresh pool on `params`; its result is returned. A coroutine that
// has not finished after 60 s fails the test instead of hanging the binary.
template <class F>
auto with_pool(const pg::ConnectParams& params, F body) {
  using T = typename decltype(body(std::declval<const pg::Pool&>()))::value_type;
  asio::io_context ioc;
  auto done = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<T> {
        auto pool = co_await pg::Pool::create(ioc.get_executor(), params);
        co_return co_await body(pool);
      },
      asio::use_future);
  asio::steady_timer guard(ioc, std::chrono::seconds(60));
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) ioc.stop();
  });
  while (ioc.run_one()) {
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
  }
  guard.cancel();
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the test coroutine did not finish within 60 s");
  return done.get();
}

}  // namespace testsupport
