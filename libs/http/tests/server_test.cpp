// The server over real sockets, on an ephemeral port.
#include "http/query.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using http::verb;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<http::Outcome> hello(http::Context& ctx) {
  co_return http::json("{\"hello\":\"" + std::string(ctx.query()) + "\"}");
}

// Answers the size and the first bytes of the body it reads.
asio::awaitable<http::Outcome> echo(http::Context& ctx) {
  if (auto fail = co_await ctx.read_body()) co_return std::move(*fail);
  co_return http::text(http::status::ok, std::to_string(ctx.body().size()) + ":" + ctx.body().substr(0, 32));
}

// Refuses without reading the body, as a content-type check does.
asio::awaitable<http::Outcome> refuse(http::Context&) {
  co_return http::text(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

asio::awaitable<http::Outcome> wait(http::Context& ctx) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(std::string(ctx.query()))));
  co_await t.async_wait(asio::use_awaitable);
  co_return http::text(http::status::ok, "waited " + std::string(ctx.query()));
}

asio::awaitable<http::Outcome> fail(http::Context&) {
  throw std::runtime_error("handler blew up");
  co_return http::empty();
}

asio::awaitable<http::Outcome> abort(http::Context&) { co_return http::Abort{"DB Query should not fail: gone"}; }

asio::awaitable<http::Outcome> driver(http::Context& ctx) {
  auto id = http::path_param<std::int16_t>(ctx, "driver");
  if (!id) co_return std::move(id.error());
  co_return http::bare(http::status::ok, "driver " + std::to_string(*id));
}

const auto shared_doc = std::make_shared<const std::string>("{\"openapi\":\"3.1.0\"}");

// Socket.IO's way in: the fallback takes WebSocket upgrades over and echoes one message.
asio::awaitable<http::Outcome> upgrade_fallback(http::Context& ctx) {
  if (!beast::websocket::is_upgrade(ctx.request())) co_return http::empty(http::status::not_found);
  http::Upgrade up = ctx.take_over();
  beast::websocket::stream<beast::tcp_stream> ws(std::move(up.stream));
  co_await ws.async_accept(up.request, asio::use_awaitable);
  beast::flat_buffer b;
  co_await ws.async_read(b, asio::use_awaitable);
  co_await ws.async_write(asio::buffer("echo " + beast::buffers_to_string(b.data())), asio::use_awaitable);
  co_return http::Detached{};
}

http::Router app() {
  http::Router r;
  r.route(verb::get, "/hello", hello);
  r.route(verb::post, "/echo", echo);
  r.route(verb::post, "/refuse", refuse);
  r.route(verb::get, "/wait", wait);
  r.route(verb::get, "/throw", fail);
  r.route(verb::get, "/abort", abort);
  r.route(verb::get, "/driver/by-id/{driver}", driver);
  r.route(verb::get, "/text", [](http::Context&) -> asio::awaitable<http::Outcome> {
    co_return http::text(http::status::ok, "plain");
  });
  r.route(verb::get, "/redirect", [](http::Context&) -> asio::awaitable<http::Outcome> {
    co_return http::redirect("/api/swagger-ui/");
  });
  r.route(verb::get, "/doc", [](http::Context&) -> asio::awaitable<http::Outcome> {
    auto res = http::bytes(shared_doc, "application/json");
    res.set(beast::http::field::etag, "\"abc\"");
    co_return res;
  });
  r.route(verb::get, "/empty", [](http::Context&) -> asio::awaitable<http::Outcome> { co_return http::empty(); });
  r.fallback(upgrade_fallback);
  return r;
}

class TestServer {
 public:
  explicit TestServer(http::Options options = {}, const std::string& address = "127.0.0.1:0")
      : server_(ioc_, app(), options) {
    if (auto ec = server_.bind(address)) throw std::runtime_error(ec.message());
    port = server_.local_endpoint().port();
    asio::co_spawn(ioc_, server_.serve(), [](std::exception_ptr, boost::system::error_code) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port = 0;

 private:
  asio::io_context ioc_;
  http::Server server_;
  std::vector<std::thread> threads_;
};

// A blocking client whose reads give up after a few seconds instead of hanging the test.
class Client {
 public:
  explicit Client(unsigned short port, const char* host = "127.0.0.1") : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  beast::http::response<beast::http::string_body> read(bool head = false) {
    beast::http::response_parser<beast::http::string_body> p;
    p.skip(head);
    p.body_limit(boost::none);
    beast::http::read(socket_, buffer_, p);
    return p.release();
  }
  // Everything until the server closes (or the read times out: then `closed` is false).
  std::string rest(bool* closed = nullptr) {
    std::string out = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    boost::system::error_code ec;
    char tmp[4096];
    for (;;) {
      std::size_t n = socket_.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      out.append(tmp, n);
    }
    if (closed) *closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    return out;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

bool closed_without_answer(Client& c) {
  bool closed = false;
  std::string rest = c.rest(&closed);
  return closed && rest.empty();
}

// The server still answers a fresh connection.
void expect_serving(unsigned short port) {
  Client c(port);
  c.send(get("/hello?alive"));
  EXPECT_EQ(c.read().body(), "{\"hello\":\"alive\"}");
}

TEST(Server, AnswersKindsWithContentLength) {
  TestServer s;
  Client c(s.port);
  struct Case {
    const char* target;
    unsigned status;
    const char* content_type;  // "" = none
    const char* body;
  };
  const Case cases[] = {
      {"/hello?x", 200, "application/json", "{\"hello\":\"x\"}"},
      {"/text", 200, "text/plain; charset=utf-8", "plain"},
      {"/redirect", 303, "", ""},
      {"/doc", 200, "application/json", "{\"openapi\":\"3.1.0\"}"},
      {"/empty", 200, "", ""},
      {"/nowhere", 404, "", ""},
      {"/driver/by-id/-7", 200, "", "driver -7"},
      {"/driver/by-id/40000", 400, "text/plain; charset=utf-8", "Invalid URL: Cannot parse `40000` to a `i16`"},
  };
  for (const auto& k : cases) {
    c.send(get(k.target));
    auto res = c.read();
    EXPECT_EQ(res.result_int(), k.status) << k.target;
    EXPECT_EQ(res[beast::http::field::content_type], k.content_type) << k.target;
    EXPECT_EQ(res.body(), k.body) << k.target;
    EXPECT_EQ(res[beast::http::field::content_length], std::to_string(std::strlen(k.body))) << k.target;
    EXPECT_TRUE(res.keep_alive()) << k.target;
  }
  c.send(get("/redirect"));
  EXPECT_EQ(c.read()[beast::http::field::location], "/api/swagger-ui/");
  c.send(get("/doc"));
  EXPECT_EQ(c.read()[beast::http::field::etag], "\"abc\"");
  // HEAD: the GET answer's headers, no body.
  c.send("HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(true);
  EXPECT_EQ(head[beast::http::field::content_length], "5");
  c.send(get("/hello?after-head"));
  EXPECT_EQ(c.read().body(), "{\"hello\":\"after-head\"}");
  // 405 on a known path.
  c.send("PUT /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 405);
  EXPECT_EQ(res[beast::http::field::allow], "GET,HEAD");
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s;
  Client c(s.port);
  c.send(get("/wait?150") + get("/hello?2") + post("/echo", "three") + get("/wait?1"));
  EXPECT_EQ(c.read().body(), "waited 150");
  EXPECT_EQ(c.read().body(), "{\"hello\":\"2\"}");
  EXPECT_EQ(c.read().body(), "5:three");
  EXPECT_EQ(c.read().body(), "waited 1");
}

TEST(Server, HttpOneZero) {
  TestServer s;
  Client c(s.port);
  c.send("GET /hello?k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.version(), 10u);
  EXPECT_TRUE(res.keep_alive());
  c.send("GET /hello?c HTTP/1.0\r\n\r\n");
  res = c.read();
  EXPECT_EQ(res.body(), "{\"hello\":\"c\"}");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closed_without_answer(c));
  // HTTP/1.1 with Connection: close.
  Client d(s.port);
  d.send(get("/hello", "Connection: close\r\n"));
  EXPECT_FALSE(d.read().keep_alive());
  EXPECT_TRUE(closed_without_answer(d));
}

TEST(Server, Ipv4AndIpv6ClientsReachADualStackListener) {
  TestServer s({}, "[::]:0");
  for (const char* host : {"127.0.0.1", "::1"}) {
    Client c(s.port, host);
    c.send(get("/hello?dual"));
    EXPECT_EQ(c.read().body(), "{\"hello\":\"dual\"}") << host;
  }
}

TEST(Server, BindFailureIsAValueWithTheSystemText) {
  TestServer s;
  asio::io_context ioc;
  http::Server other(ioc, http::Router{});
  auto ec = other.bind("127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(ec, asio::error::address_in_use);
  EXPECT_EQ(ec.message(), "Address already in use");
  EXPECT_EQ(other.bind("nonsense"), asio::error::invalid_argument);
}

TEST(Server, BodyLimitIsExactlyTwoMebibytes) {
  TestServer s;
  const std::string limit(2097152, 'a');
  Client c(s.port);
  c.send(post("/echo", limit));
  auto res = c.read();
  EXPECT_EQ(res.body().substr(0, 8), "2097152:");
  EXPECT_TRUE(res.keep_alive());

  // One byte more: 413 from the Content-Length, then the connection is closed.
  Client d(s.port);
  d.send(post("/echo", limit + "b"));
  res = d.read();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(res[beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_FALSE(res.keep_alive());
  bool closed = false;
  d.rest(&closed);
  EXPECT_TRUE(closed);

  // The same without a length: a chunked body is cut as soon as it passes the limit.
  Client e(s.port);
  e.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  e.send(chunk + chunk + "1\r\nx\r\n0\r\n\r\n");
  res = e.read();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "Failed to buffer the request body: length limit exceeded");
}

TEST(Server, ChunkedBodies) {
  TestServer s;
  Client c(s.port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.body(), "11:hello world");
  EXPECT_TRUE(res.keep_alive());
  c.send(get("/hello?next"));
  EXPECT_EQ(c.read().body(), "{\"hello\":\"next\"}");

  // A broken chunk size is a read failure with the reader's text.
  Client d(s.port);
  d.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
  res = d.read();
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body().rfind("Failed to buffer the request body: ", 0), 0u) << res.body();
  EXPECT_GT(res.body().size(), std::string_view("Failed to buffer the request body: ").size());
  EXPECT_FALSE(res.keep_alive());
}

TEST(Server, ExpectContinue) {
  TestServer s;
  Client c(s.port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  EXPECT_EQ(interim.result_int(), 100);
  c.send("body");
  auto res = c.read();
  EXPECT_EQ(res.body(), "4:body");
  EXPECT_TRUE(res.keep_alive());

  // A handler that refuses before reading: no 100, the final answer, then close.
  Client d(s.port);
  d.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  res = d.read();
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closed_without_answer(d));
}

TEST(Server, RefusedWithoutBodyReadClosesEvenWhenTheClientSendsIt) {
  TestServer s;
  Client c(s.port);
  c.send(post("/refuse", std::string(100000, 'x')));
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_EQ(res.body(), "Expected request with `Content-Type: application/json`");
  EXPECT_FALSE(res.keep_alive());
}

TEST(Server, MalformedRequestsAre400AndClosed) {
  TestServer s;
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /x HTTP/9\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  for (const char* req : bad) {
    Client c(s.port);
    c.send(req);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 400) << req;
    EXPECT_FALSE(res.keep_alive()) << req;
    bool closed = false;
    c.rest(&closed);
    EXPECT_TRUE(closed) << req;
  }
  expect_serving(s.port);
}

TEST(Server, HeaderLimit) {
  TestServer s;
  Client c(s.port);
  c.send(get("/hello", "X-Big: " + std::string(17 * 1024, 'h') + "\r\n"));
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 431);
  EXPECT_FALSE(res.keep_alive());
  Client d(s.port);
  d.send(get("/hello?fits", "X-Big: " + std::string(15 * 1024, 'h') + "\r\n"));
  EXPECT_EQ(d.read().result_int(), 200);
}

TEST(Server, Http2PriorKnowledgePrefaceIsRefusedInHttp1) {
  TestServer s;
  Client c(s.port);
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
  bool closed = false;
  std::string all = c.rest(&closed);
  EXPECT_TRUE(closed);
  // Either nothing or an HTTP/1.1 error answer: never an h2 frame.
  if (!all.empty()) {
    EXPECT_TRUE(all.rfind("HTTP/1.1 4", 0) == 0 || all.rfind("HTTP/1.1 5", 0) == 0) << all;
  }
}

TEST(Server, SlowHeadIsCutAtTheHeadTimeout) {
  http::Options o;
  o.head_timeout = 1s;
  TestServer s(o);
  Client c(s.port);
  const std::string req = get("/hello?slow");
  auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  std::size_t sent = 0;
  for (; sent < req.size() && !ec; ++sent) {
    asio::write(c.socket(), asio::buffer(&req[sent], 1), ec);
    std::this_thread::sleep_for(200ms);  // 5 bytes per second; the head takes ~7 s
    if (std::chrono::steady_clock::now() - start > 1500ms) break;
  }
  bool closed = false;
  EXPECT_EQ(c.rest(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, req.size());
  // An idle keep-alive connection is closed after the same time.
  Client idle(s.port);
  idle.send(get("/hello"));
  idle.read();
  EXPECT_TRUE(closed_without_answer(idle));
}

TEST(Server, ThrowingOrAbortingHandlerEndsOnlyItsRequest) {
  TestServer s;
  testing::internal::CaptureStderr();
  Client a(s.port);
  a.send(get("/throw"));
  EXPECT_TRUE(closed_without_answer(a));
  Client b(s.port);
  b.send(get("/abort"));
  EXPECT_TRUE(closed_without_answer(b));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("handler blew up\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DB Query should not fail: gone\n"), std::string::npos) << err;
  expect_serving(s.port);
}

TEST(Server, AWaitingHandlerDoesNotHoldOtherConnections) {
  TestServer s;
  Client poll(s.port);
  poll.send(get("/wait?3000"));
  for (int i = 0; i < 5; ++i) {
    Client c(s.port);
    c.send(get("/hello?other"));
    EXPECT_EQ(c.read().body(), "{\"hello\":\"other\"}");
  }
  EXPECT_EQ(poll.socket().available(), 0u);  // the others were answered while it still waits
  EXPECT_EQ(poll.read().body(), "waited 3000");
}

TEST(Server, FiveHundredConcurrentConnectionsAreEachServed) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1200 && rl.rlim_max >= 1200) {
    rl.rlim_cur = 1200;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  TestServer s;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 500; ++i) clients.push_back(std::make_unique<Client>(s.port));
  for (int i = 0; i < 500; ++i) clients[i]->send(get("/hello?" + std::to_string(i)));
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(clients[i]->read().body(), "{\"hello\":\"" + std::to_string(i) + "\"}");
  }
}

TEST(Server, FallbackTakesTheConnectionOverForWebSocket) {
  TestServer s;
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  ws.handshake("x", "/socket.io/?EIO=4&transport=websocket");
  ws.write(asio::buffer(std::string("2probe")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "echo 2probe");
}

TEST(Server, CurlPostsWithExpectContinue) {
  TestServer s;
  std::string body(300000, 'z');
  std::string path = testing::TempDir() + "http_curl_body";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  std::string cmd = "curl -s -H 'Expect: 100-continue' --data-binary @" + path + " http://127.0.0.1:" +
                    std::to_string(s.port) + "/echo";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char out[256] = {};
  std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(out, n), "300000:" + std::string(32, 'z'));
}

TEST(Runtime, AStrayExceptionIsReportedAndTheWorkersGoOn) {
  http::Runtime runtime(2);
  // A task on the second thread's context fails; that thread goes on with its timer.
  asio::io_context* other = &runtime.next();
  if (other == &runtime.main()) other = &runtime.next();
  asio::post(*other, [] { throw std::runtime_error("stray task failed"); });
  std::atomic<bool> later = false;
  asio::steady_timer t(*other, 50ms);
  asio::steady_timer main_work(runtime.main(), 100ms);
  t.async_wait([&](boost::system::error_code) { later = true; });
  main_work.async_wait([](boost::system::error_code) {});
  testing::internal::CaptureStderr();
  runtime.run();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("stray task failed"), std::string::npos);
  EXPECT_TRUE(later);
}

TEST(Runtime, AServerOnTheRuntimeServesEachConnectionOnAThreadOfItsOwn) {
  http::Runtime runtime(3);
  http::Router router;
  router.route(verb::get, "/thread", [](http::Context&) -> asio::awaitable<http::Outcome> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return http::text(http::status::ok, id.str());
  });
  http::Server server(runtime, std::move(router));
  ASSERT_FALSE(server.bind("127.0.0.1:0"));
  const unsigned short port = server.local_endpoint().port();
  asio::co_spawn(runtime.main(), server.serve(), [](std::exception_ptr, boost::system::error_code) {});
  std::thread runner([&] { runtime.run(); });

  std::vector<std::unique_ptr<Client>> clients;
  std::set<std::string> threads;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send(get("/thread"));
    threads.insert(clients.back()->read().body());
  }
  // A keep-alive connection stays on its thread.
  for (auto& c : clients) {
    c->send(get("/thread"));
    EXPECT_TRUE(threads.count(c->read().body()));
  }
  runtime.stop();
  runner.join();
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Runtime, ConnectionsAreSpreadOverTheContextsInTurn) {
  http::Runtime runtime(3);
  std::vector<asio::io_context*> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(&runtime.next());
  EXPECT_EQ(seen[0], seen[3]);
  EXPECT_EQ(seen[1], seen[4]);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
}

}  // namespace
