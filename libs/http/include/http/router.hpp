#pragma once
// Method + path routing.
//
//   http::Router r;
//   r.route(http::verb::get, "/api/v2/driver/by-id/{driver}", get_by_id);
//   r.fallback(handler);          // requests whose path matches no route
//   r.merge(std::move(other));    // routes of another router join this one
//
// Matching: the path (the target up to "?") is split on "/". A route whose template has
// no parameter is matched by an exact comparison and wins over templates with "{name}"
// segments; among templates, a literal segment wins over a parameter at the first segment
// where two templates differ. A parameter matches a non-empty segment only. Parameter
// segments are percent-decoded ("+" stays "+") and
// reach the handler through Context::params.
// A path that matches a route but none of its methods is answered 405 with an "Allow"
// header listing the route's methods and an empty body; a route with GET also answers
// HEAD (the GET answer without its body). Every other request goes to the fallback; the
// default fallback answers 404 with an empty body.
//
// Registration happens at start-up: an empty path, a path that does not begin with "/",
// a second handler for the same path and method, and merging two routers that both have a
// fallback throw std::invalid_argument.
//
// Shared state: StatefulRouter<State> takes handlers `awaitable<Outcome>(State, Context&)`;
// with_state(state) attaches the state once and yields a Router whose handlers each get
// their own copy (a clone) of the state with every request:
//
//   http::StatefulRouter<AppState> api;
//   api.route(http::verb::get, "/api/v2/laps", api::http::api_get_laps);
//   http::Router app = std::move(api).with_state(state);
//
// Handlers are best written as free functions or captureless lambdas: a coroutine lambda
// with captures refers to its lambda object, which must outlive every call.

#include "http/handler.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Router& route(verb method, std::string_view path, Handler handler);
  Router& fallback(Handler handler);
  Router& merge(Router other);

  // Routes one request: the matched handler, the 405 answer or the fallback.
  asio::awaitable<Outcome> dispatch(Context& ctx) const;

  // The registered (method, path) pairs, paths in the order first registered and each
  // path's methods in registration order; for checking a router against a description.
  std::vector<std::pair<verb, std::string>> routes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The fallback used when none is set: 404 with an empty body.
Handler default_fallback();

template <class State>
class StatefulRouter {
 public:
  using StateHandler = std::function<asio::awaitable<Outcome>(State, Context&)>;

  StatefulRouter& route(verb method, std::string_view path, StateHandler handler) {
    routes_.push_back({method, std::string(path), std::move(handler)});
    return *this;
  }

  Router with_state(State state) && {
    auto shared = std::make_shared<const State>(std::move(state));
    Router r;
    for (auto& e : routes_) {
      // Not a coroutine itself: it copies the state into the handler's own frame.
      r.route(e.method, e.path, [h = std::move(e.handler), shared](Context& ctx) { return h(State(*shared), ctx); });
    }
    routes_.clear();
    return r;
  }

 private:
  struct Entry {
    verb method;
    std::string path;
    StateHandler handler;
  };
  std::vector<Entry> routes_;
};

}  // namespace http
