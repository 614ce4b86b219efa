#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

// Runs one coroutine to its end on a test's own io_context and returns its result (or
// rethrows its exception). The io_context is stopped once the coroutine ends, because a
// connection pool's upkeep timers would keep run() going.
template <class T>
T drive(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        ioc.stop();
      });
  ioc.restart();
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}
