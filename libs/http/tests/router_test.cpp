/*
 * Exercises the router without a socket: FakeContext carries just a request, run() drives one
 * dispatch to its end on a private io_context, and body() flattens the answer to "status body".
 * Handlers made by named() echo their name and parameters, so the compared text shows which route
 * ran and with what. The tests cover the choice of route, 405 answers, merging with its errors,
 * and the copy of the state handed to a request.
 */
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;
using http::verb;

// A request without a connection: enough for routing.
class FakeContext final : public http::Context {
 public:
  // Beast writes HTTP/1.1 as version 11.
  FakeContext(verb m, std::string target) { req_.method(m), req_.target(target), req_.version(11); }
  const http::Request& request() const override { return req_; }
  // An empty optional reports no failure, so a handler that asks for the body simply goes on.
  asio::awaitable<std::optional<http::Response>> read_body() override { co_return std::nullopt; }
  http::Upgrade take_over() override { throw std::logic_error("no connection"); }

 private:
  http::Request req_;
};

// Answers its name and the decoded parameters, so tests see which route ran.
http::Handler named(std::string name) {
  auto n = std::make_shared<std::string>(std::move(name));
  // The coroutine reads n through the closure, not from a copy in its own frame, so the handler
  // must outlive the run; the router holds it until then.
  return [n](http::Context& ctx) -> asio::awaitable<http::Outcome> {
    std::string out = *n;
    for (const auto& [k, v] : ctx.params()) out += " " + k + "=" + v;
    co_return http::text(http::status::ok, out);
  };
}

http::Response run(const http::Router& r, verb m, std::string target) {
  asio::io_context ioc;
  FakeContext ctx(m, std::move(target));
  // co_spawn merely queues the dispatch; ioc.run() does the work and returns when none is left.
  // Calling f.get() before it would block forever. get() also rethrows what a handler threw.
  auto f = asio::co_spawn(ioc, r.dispatch(ctx), asio::use_future);
  ioc.run();
  return std::get<http::Response>(f.get());
}

// An answer without a body leaves the blank at the end, hence expectations such as "404 ".
std::string body(const http::Router& r, verb m, std::string target) {
  auto res = run(r, m, std::move(target));
  return std::to_string(res.result_int()) + " " + std::string(res.body().view());
}

TEST(Router, MatchesExactBeforeParametersAndDecodesThem) {
  http::Router r;
  r.route(verb::get, "/api/v2/driver/by-id/{driver}", named("by-id"));
  r.route(verb::get, "/api/v2/driver/by-name/{driver}", named("by-name"));
  r.route(verb::get, "/api/v2/driver/by-id/all", named("all"));
  r.route(verb::get, "/a/{x}/c", named("xc"));
  r.route(verb::get, "/a/b/{y}", named("by"));
  r.route(verb::get, "/", named("root"));
  // The query is cut off before matching, so /?q is the root. In a parameter %20 becomes a blank,
  // "+" stays, and incomplete escapes such as %zz are kept as written.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v2/driver/by-id/all", "200 all"},
      {"/api/v2/driver/by-id/12", "200 by-id driver=12"},
      {"/api/v2/driver/by-id/12?x=1", "200 by-id driver=12"},
      {"/api/v2/driver/by-name/J%C3%BCrgen%20K+X", "200 by-name driver=J\xC3\xBCrgen K+X"},
      {"/api/v2/driver/by-name/%zz%2", "200 by-name driver=%zz%2"},
      {"/api/v2/driver/by-name/", "404 "},  // a parameter is never empty
      {"/a/b/c", "200 by y=c"},             // the literal segment wins where the templates first differ
      {"/a/q/c", "200 xc x=q"},
      {"/", "200 root"},
      {"/?q", "200 root"},
      {"/api/v2/driver/by-id/12/more", "404 "},
      {"/api/v2/driver/by-id", "404 "},
      {"/nothing", "404 "},
  };
  for (auto [target, want] : cases) EXPECT_EQ(body(r, verb::get, target), want) << target;
}

TEST(Router, AnswersOtherMethodsOfAKnownPath405WithAllow) {
  http::Router r;
  r.route(verb::post, "/api/v2/events", named("post"));
  r.route(verb::get, "/api/v2/events", named("get"));
  r.route(verb::get, "/d/{id}", named("d"));
  EXPECT_EQ(body(r, verb::post, "/api/v2/events"), "200 post");
  EXPECT_EQ(body(r, verb::head, "/api/v2/events"), "200 get");  // HEAD runs GET; the server drops the body
  auto res = run(r, verb::put, "/api/v2/events");
  EXPECT_EQ(res.result(), http::status::method_not_allowed);
  // HEAD is listed although no route names it, because the GET route answers it.
  EXPECT_EQ(res[boost::beast::http::field::allow], "POST,GET,HEAD");
  EXPECT_EQ(res.body().size(), 0u);
  EXPECT_EQ(run(r, verb::delete_, "/d/4").result(), http::status::method_not_allowed);
}

TEST(Router, FallbackMergeAndRegistrationErrors) {
  http::Router a;
  a.route(verb::get, "/a", named("a"));
  http::Router b;
  b.route(verb::get, "/b", named("b"));
  b.route(verb::post, "/a", named("a-post"));
  b.fallback(named("fallback"));
  // Both routers know /a, but under different methods, so the merge joins them. The fallback of b
  // comes along, as a has none yet.
  a.merge(std::move(b));
  EXPECT_EQ(body(a, verb::get, "/a"), "200 a");
  EXPECT_EQ(body(a, verb::post, "/a"), "200 a-post");
  EXPECT_EQ(body(a, verb::get, "/b"), "200 b");
  EXPECT_EQ(body(a, verb::put, "/b"), "405 ");  // a known path never reaches the fallback
  EXPECT_EQ(body(a, verb::get, "/socket.io/?EIO=4"), "200 fallback");

  http::Router with_fallback;
  with_fallback.fallback(http::default_fallback());
  // By now a holds the fallback it took from b, and a router can have just one.
  EXPECT_THROW(a.merge(std::move(with_fallback)), std::invalid_argument);
  EXPECT_THROW(a.route(verb::get, "/a", named("again")), std::invalid_argument);
  EXPECT_THROW(a.route(verb::get, "", named("empty")), std::invalid_argument);
  EXPECT_THROW(a.route(verb::get, "x", named("relative")), std::invalid_argument);
  a.route(verb::get, "/t/{x}", named("t"));
  // The method differs, yet the route is refused: templates of the same shape must agree on the
  // parameter's name.
  EXPECT_THROW(a.route(verb::post, "/t/{y}", named("t2")), std::invalid_argument);
  http::Router dup;
  dup.route(verb::get, "/x", named("x"));
  http::Router dup2;
  dup2.route(verb::get, "/x", named("x2"));
  EXPECT_THROW(dup.merge(std::move(dup2)), std::invalid_argument);
}

// Copying a State duplicates value, while the copies keep pointing at the same counter.
struct State {
  int value = 0;
  std::shared_ptr<int> shared;
};

asio::awaitable<http::Outcome> bump(State s, http::Context&) {
  s.value += 1;  // changes this request's copy only
  *s.shared += 1;
  co_return http::text(http::status::ok, std::to_string(s.value) + "/" + std::to_string(*s.shared));
}

TEST(Router, HandsEveryRequestItsOwnCopyOfTheState) {
  http::StatefulRouter<State> sr;
  sr.route(verb::get, "/bump", bump);
  // with_state consumes the stateful router and yields a plain one, which body() can drive.
  http::Router r = std::move(sr).with_state(State{10, std::make_shared<int>(0)});
  EXPECT_EQ(body(r, verb::get, "/bump"), "200 11/1");
  // value starts from 10 again and gives 11, while the shared counter has gone on from 1 to 2.
  EXPECT_EQ(body(r, verb::get, "/bump"), "200 11/2");
}

}  // namespace
