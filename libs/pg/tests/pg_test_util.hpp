#pragma once
// Runs a coroutine to completion on an io_context run by one thread, as the server runs
// each of its event loops, and hands back its result or exception.

#include "pg/pg.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace pgtest {

namespace asio = boost::asio;

template <class F>
auto run_async(F&& body) {
  using T = typename decltype(body(std::declval<asio::any_io_executor>()))::value_type;
  asio::io_context ioc(1);
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  bool finished = false;
  // A hung test fails instead of hanging the binary.
  asio::steady_timer guard(ioc, std::chrono::seconds(60));
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) ioc.stop();
  });
  auto on_done = [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (sizeof...(v) == 1) {
      if (!e) value.emplace(std::move(v)...);
    } else {
      if (!e) value.emplace(true);
    }
    finished = true;
    guard.cancel();
  };
  asio::co_spawn(ioc, body(ioc.get_executor()), on_done);
  ioc.run();
  if (!finished) throw std::runtime_error("the test coroutine did not finish within 60 s");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Sleeps inside a coroutine.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace pgtest
