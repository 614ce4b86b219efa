/*
 * Holds a request made of a method and a target only, with no headers or body set, and answers the
 * calls that need a connection without one.
 */
#pragma once

#include <http/handler.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string_view>

// A request as the router sees it, without a socket.
class FakeContext : public http::Context {
 public:
  FakeContext(http::verb method, std::string_view target) {
    req_.method(method);
    req_.target(target);
    req_.version(11);
  }
  const http::Request& request() const override { return req_; }
  // Completes without waiting for any I/O.
  boost::asio::awaitable<std::optional<http::Response>> read_body() override { co_return std::nullopt; }
  http::Upgrade take_over() override { throw std::logic_error("no connection to take over"); }

 private:
  http::Request req_;
};
