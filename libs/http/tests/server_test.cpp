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

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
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

// The query is put into the answer as it stands, so a test can tag its requests and tell the
// answers apart.
asio::awaitable<http::Outcome> hello(http::Context& ctx) {
  co_return http::json("{\"hello\":\"" + std::string(ctx.query()) + "\"}");
}

// Answers the size and the first bytes of the body it reads.
asio::awaitable<http::Outcome> echo(http::Context& ctx) {
  // read_body yields a response only when it fails, for instance a 413; returning that response is
  // how the refusal reaches the client.
  if (auto fail = co_await ctx.read_body()) co_return std::move(*fail);
  // The size shows whether a large body arrived whole without sending all of it back.
  co_return http::text(http::status::ok, std::to_string(ctx.body().size()) + ":" + ctx.body().substr(0, 32));
}

// Refuses without reading the body, as a content-type check does.
asio::awaitable<http::Outcome> refuse(http::Context&) {
  co_return http::text(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

// The query is the delay in milliseconds. std::stoi throws on text that does not start with a
// number, so a caller must supply one.
asio::awaitable<http::Outcome> wait(http::Context& ctx) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::milliseconds(std::stoi(std::string(ctx.query()))));
  // Suspends the coroutine and leaves the thread free, so other connections are served during the
  // wait.
  co_await t.async_wait(asio::use_awaitable);
  co_return http::text(http::status::ok, "waited " + std::string(ctx.query()));
}

asio::awaitable<http::Outcome> fail(http::Context&) {
  throw std::runtime_error("handler blew up");
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // plain call instead of the awaited operation.
  co_return http::empty();
}

// Ends the request without an answer: the client sees the connection close, and the text goes to
// stderr.
asio::awaitable<http::Outcome> abort(http::Context&) { co_return http::Abort{"DB Query should not fail: gone"}; }

asio::awaitable<http::Outcome> driver(http::Context& ctx) {
  auto id = http::path_param<std::int16_t>(ctx, "driver");
  // The error is already a finished 400 response, so the handler passes it on.
  if (!id) co_return std::move(id.error());
  co_return http::bare(http::status::ok, "driver " + std::to_string(*id));
}

// Counts the requests that reach it: a request smuggled in a body must never get here.
std::atomic<int> marks{0};
asio::awaitable<http::Outcome> mark(http::Context&) {
  // The counter is atomic because handlers run on the server's threads while the test's thread
  // resets and reads it.
  ++marks;
  co_return http::empty();
}

const auto shared_doc = std::make_shared<const std::string>("{\"openapi\":\"3.1.0\"}");

// The parts of a body sent in pieces: a few small ones (one empty), or 150 of up to 64 KB
// (every fifth empty), more than one write's 64 buffers and megabytes in all, so that
// writes end inside pieces and between them.
std::vector<std::string> piece_texts(std::string_view which) {
  // Any other word selects the large set.
  if (which == "small") return {"{\"a\":", "", "[1,2]", "}"};
  std::vector<std::string> out;
  // Sizes vary with i: piece 1 has 7919 bytes, piece 9 has 71271 - 65537 = 5734, and piece 10
  // none. The letter goes with i % 26, so neighbours differ and pieces sent in the wrong order
  // change the text.
  for (int i = 0; i < 150; ++i)
    out.emplace_back(i % 5 == 0 ? 0 : static_cast<std::size_t>(i * 7919 % 65537), static_cast<char>('a' + i % 26));
  return out;
}

asio::awaitable<http::Outcome> pieces(http::Context& ctx) {
  // The buffers only point into these strings, so the vector is passed along as their owner;
  // otherwise they would dangle once the handler has returned.
  auto texts = std::make_shared<const std::vector<std::string>>(piece_texts(ctx.query()));
  std::vector<asio::const_buffer> buffers;
  // Must be a reference: with a copy, the buffer would point into a loop variable that is gone at
  // the next step.
  for (const auto& t : *texts) buffers.push_back(asio::buffer(t));
  co_return http::pieces(std::move(buffers), texts, "application/json");
}

// Socket.IO's way in: the fallback takes WebSocket upgrades over and echoes one message.
asio::awaitable<http::Outcome> upgrade_fallback(http::Context& ctx) {
  // Ordinary requests for unknown paths end up here as well, and this is the 404 they get.
  if (!beast::websocket::is_upgrade(ctx.request())) co_return http::empty(http::status::not_found);
  http::Upgrade up = ctx.take_over();
  beast::websocket::stream<beast::tcp_stream> ws(std::move(up.stream));
  // The server has already read the upgrade request from the socket, so it is handed to the
  // handshake, which would otherwise wait for another one.
  co_await ws.async_accept(up.request, asio::use_awaitable);
  beast::flat_buffer b;
  co_await ws.async_read(b, asio::use_awaitable);
  co_await ws.async_write(asio::buffer("echo " + beast::buffers_to_string(b.data())), asio::use_awaitable);
  // The connection was taken over, so there is no response for the server to send.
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
  r.route(verb::get, "/text",
          [](http::Context&) -> asio::awaitable<http::Outcome> { co_return http::text(http::status::ok, "plain"); });
  r.route(verb::get, "/redirect",
          [](http::Context&) -> asio::awaitable<http::Outcome> { co_return http::redirect("/api/swagger-ui/"); });
  r.route(verb::get, "/doc", [](http::Context&) -> asio::awaitable<http::Outcome> {
    auto res = http::bytes(shared_doc, "application/json");
    res.set(beast::http::field::etag, "\"abc\"");
    co_return res;
  });
  r.route(verb::get, "/pieces", pieces);
  r.route(verb::get, "/empty", [](http::Context&) -> asio::awaitable<http::Outcome> { co_return http::empty(); });
  r.route(verb::get, "/not-modified",
          [](http::Context&) -> asio::awaitable<http::Outcome> { co_return http::empty(http::status::not_modified); });
  // Both methods lead to the counter, so it would catch the outer GET and POST requests of the
  // refused shapes as well as the hidden POST.
  r.route(verb::get, "/mark", mark);
  r.route(verb::post, "/mark", mark);
  r.fallback(upgrade_fallback);
  return r;
}

// Runs app() on two threads for the length of a test. The io_context is declared before the server
// built on it and so is destroyed after it; the destructor joins the threads before any member
// goes away.
class TestServer {
 public:
  explicit TestServer(http::Options options = {}, const std::string& address = "127.0.0.1:0")
      : server_(ioc_, app(), options) {
    if (auto ec = server_.bind(address)) throw std::runtime_error(ec.message());
    // The default address asks for port 0, which lets the system choose a free one, so the real
    // port is known only after bind.
    port = server_.local_endpoint().port();
    // Spawned before the threads start: run() returns at once on a context that has no work.
    asio::co_spawn(ioc_, server_.serve(), [](std::exception_ptr, boost::system::error_code) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestServer() {
    // The accept loop has no end of its own, so without stop() run() would not return and the
    // joins would hang.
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
    // The answer to a HEAD states a Content-Length but carries no body; unless told to skip it,
    // the parser would wait for those bytes.
    p.skip(head);
    // Lifts the parser's default limit so that the size of an answer is not cut short on the
    // client's side.
    p.body_limit(boost::none);
    // buffer_ lives as long as the client because one read may also take in the start of the next
    // pipelined answer, which the following call must find there.
    beast::http::read(socket_, buffer_, p);
    return p.release();
  }
  // Everything until the server closes (or the read times out: then `closed` is false).
  std::string rest(bool* closed = nullptr) {
    // An earlier read() may have left bytes in the buffer; they come before anything still in the
    // socket.
    std::string out = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    boost::system::error_code ec;
    char tmp[4096];
    for (;;) {
      std::size_t n = socket_.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      out.append(tmp, n);
    }
    // A reset counts as a close too: closing a socket that still has unread input can send a reset
    // instead of an orderly end.
    if (closed) *closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    return out;
  }
  tcp::socket& socket() { return socket_; }
  // Whether the server has sent something (or closed) within `t`.
  bool readable_within(std::chrono::milliseconds t) {
    // poll() looks at the socket alone and would miss bytes that are already in the buffer.
    if (buffer_.size() > 0) return true;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// extra consists of complete header lines, each with its own \r\n, because the blank line that
// ends the head follows directly.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Both parts count: an error answer followed by a close does not pass.
bool closed_without_answer(Client& c) {
  bool closed = false;
  std::string rest = c.rest(&closed);
  return closed && rest.empty();
}

// The server still answers a fresh connection.
void expect_serving(unsigned short port) {
  // Uses a connection of its own, since the one under test may have been closed on purpose.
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
  // All rows share one connection, so a wrong length in one answer would also upset the next.
  for (const auto& k : cases) {
    c.send(get(k.target));
    auto res = c.read();
    EXPECT_EQ(res.result_int(), k.status) << k.target;
    EXPECT_EQ(res[beast::http::field::content_type], k.content_type) << k.target;
    EXPECT_EQ(res.body(), k.body) << k.target;
    // An empty body still states a length of 0; on a kept connection that tells the client where
    // the answer ends.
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
  // The length of "plain", although those five bytes are not sent.
  EXPECT_EQ(head[beast::http::field::content_length], "5");
  // Had a body followed the HEAD answer, its bytes would be taken for the start of this one.
  c.send(get("/hello?after-head"));
  EXPECT_EQ(c.read().body(), "{\"hello\":\"after-head\"}");
  // 405 on a known path.
  c.send("PUT /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 405);
  EXPECT_EQ(res[beast::http::field::allow], "GET,HEAD");
}

TEST(Server, ABodyInPiecesIsSentAsTheirConcatenation) {
  TestServer s;
  Client c(s.port);
  // The second "small" shows that the connection is still in step after the large body.
  for (std::string which : {"small", "large", "small"}) {
    std::string whole;
    for (const auto& t : piece_texts(which)) whole += t;
    c.send(get("/pieces?" + which));
    auto res = c.read();
    EXPECT_EQ(res[beast::http::field::content_length], std::to_string(whole.size())) << which;
    EXPECT_EQ(res[beast::http::field::content_type], "application/json") << which;
    EXPECT_EQ(res.body().size(), whole.size()) << which;
    // A plain comparison, because EXPECT_EQ would print megabytes of text on a mismatch.
    EXPECT_TRUE(res.body() == whole) << which;
    // HEAD: the length alone, and the connection goes on.
    c.send("HEAD /pieces?" + which + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read(true)[beast::http::field::content_length], std::to_string(whole.size())) << which;
  }
  // With another request pipelined behind it: each answer whole, in order.
  std::string large;
  for (const auto& t : piece_texts("large")) large += t;
  c.send(get("/pieces?large") + get("/hello?after"));
  EXPECT_TRUE(c.read().body() == large);
  EXPECT_EQ(c.read().body(), "{\"hello\":\"after\"}");
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s;
  Client c(s.port);
  // The first request is the slowest. If answers went out as soon as they were ready, /hello would
  // overtake the 150 ms wait.
  c.send(get("/wait?150") + get("/hello?2") + post("/echo", "three") + get("/wait?1"));
  EXPECT_EQ(c.read().body(), "waited 150");
  EXPECT_EQ(c.read().body(), "{\"hello\":\"2\"}");
  EXPECT_EQ(c.read().body(), "5:three");
  EXPECT_EQ(c.read().body(), "waited 1");
}

TEST(Server, HttpOneZero) {
  TestServer s;
  Client c(s.port);
  // HTTP/1.0 keeps a connection only on request, so the header is needed here; the second request
  // leaves it out and the server closes.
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
  // The address is the IPv6 wildcard; IPv4 clients get through only if the listening socket is not
  // restricted to IPv6.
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
  // s still holds this port. The context of the second server is never run, so the error has to
  // come from bind itself.
  auto ec = other.bind("127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(ec, asio::error::address_in_use);
  EXPECT_EQ(ec.message(), "Address already in use");
  // Text that is no address also comes back as an error code, not as an exception.
  EXPECT_EQ(other.bind("nonsense"), asio::error::invalid_argument);
}

TEST(Server, BodyLimitIsExactlyTwoMebibytes) {
  TestServer s;
  // 2 * 1024 * 1024 = 2097152, the largest body that is still accepted.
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
  // 0x100000 is 1048576, so two of these chunks fill the limit exactly and the one-byte chunk
  // after them exceeds it.
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  e.send(chunk + chunk + "1\r\nx\r\n0\r\n\r\n");
  res = e.read();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "Failed to buffer the request body: length limit exceeded");
}

TEST(Server, ChunkedBodies) {
  TestServer s;
  Client c(s.port);
  // The second chunk is " world" with its leading blank, six bytes; ";ext=1" is a chunk extension
  // and not part of the body. Together that makes 5 + 6 = 11.
  c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n "
      "world\r\n0\r\n\r\n");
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
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows is
  // the parser's wording, which merely has to be there.
  EXPECT_EQ(res.body().rfind("Failed to buffer the request body: ", 0), 0u) << res.body();
  EXPECT_GT(res.body().size(), std::string_view("Failed to buffer the request body: ").size());
  EXPECT_FALSE(res.keep_alive());
}

TEST(Server, ExpectContinue) {
  TestServer s;
  Client c(s.port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 is a response of its own without a body, so it takes one read, and the final
  // answer takes the next.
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
  // The client may or may not still send the four announced bytes, so what comes next could not be
  // told from a new request; the connection has to end.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closed_without_answer(d));
}

TEST(Server, RefusedWithoutBodyReadClosesEvenWhenTheClientSendsIt) {
  TestServer s;
  Client c(s.port);
  // The client sends the whole body without waiting; the 415 must still reach it although the
  // handler never asked for the body.
  c.send(post("/refuse", std::string(100000, 'x')));
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 415);
  EXPECT_EQ(res.body(), "Expected request with `Content-Type: application/json`");
  EXPECT_FALSE(res.keep_alive());
}

TEST(Server, MalformedRequestsAre400AndClosed) {
  TestServer s;
  // The last two heads contradict themselves about where the body ends: two different lengths, and
  // a length next to chunked coding.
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

// A body the server cannot delimit must not run as the next request: each shape carries a
// hidden request in its body and is answered 400 and closed before any handler runs.
TEST(Server, TransferEncodingItCannotDelimitIs400AndClosed) {
  TestServer s;
  // A complete request placed behind each head. A server that took the head to have no body would
  // run it next and raise marks.
  const std::string hidden = post("/mark", "{}");
  const std::string shapes[] = {
      "GET /mark HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET /mark HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
      "GET /mark HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /mark HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
      "POST /mark HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
      "POST /mark HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n",
      "POST /mark HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const std::string& shape : shapes) {
    // Reset for each shape, so that a count belongs to the shape being tried.
    marks = 0;
    Client c(s.port);
    c.send(shape + hidden);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 400) << shape;
    EXPECT_FALSE(res.keep_alive()) << shape;
    bool closed = false;
    EXPECT_EQ(c.rest(&closed), "") << shape;  // no second answer
    EXPECT_TRUE(closed) << shape;
    EXPECT_EQ(marks, 0) << shape;
  }
  // A chunked body with a request in it is a body: only the outer request runs.
  Client c(s.port);
  // Chunk sizes are written in hex: hidden has 53 bytes, so its size line reads 35. The echo then
  // answers "53:" and the first 32 bytes.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
         (std::ostringstream() << std::hex << hidden.size()).str() + "\r\n" + hidden + "\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body(), std::to_string(hidden.size()) + ":" + hidden.substr(0, 32));
  marks = 0;
  c.send(get("/hello?after"));
  // Answers keep the order of the requests, so a hidden request that ran would have put its own
  // answer in front of this one.
  EXPECT_EQ(c.read().body(), "{\"hello\":\"after\"}");
  EXPECT_EQ(marks, 0);
}

TEST(Server, HeaderLimit) {
  TestServer s;
  Client c(s.port);
  // 17 KiB is refused and 15 KiB passes below, so the limit lies between the two without the test
  // fixing its exact value.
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
  // The second string is given its length of 9 because it contains zero bytes, at which a
  // constructor without a length would stop.
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
  bool closed = false;
  std::string all = c.rest(&closed);
  EXPECT_TRUE(closed);
  // Either nothing or an HTTP/1.1 error answer: never an h2 frame.
  if (!all.empty()) {
    // rfind at position 0 tests the start: the version must be HTTP/1.1 and the status a 4xx or
    // 5xx.
    EXPECT_TRUE(all.rfind("HTTP/1.1 4", 0) == 0 || all.rfind("HTTP/1.1 5", 0) == 0) << all;
  }
}

TEST(Server, SlowHeadIsCutAtTheRequestDeadlineAndIdleConnectionsAtTheIdleTimeout) {
  http::Options o;
  o.idle_timeout = 1s;
  o.request_timeout = 1s;
  TestServer s(o);
  Client c(s.port);
  const std::string req = get("/hello?slow");
  auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  std::size_t sent = 0;
  // The gaps of 200 ms stay below the idle timeout of 1 s, so only a deadline over the whole
  // request can cut this one.
  for (; sent < req.size() && !ec; ++sent) {
    // Writing fails once the server has closed; the error code ends the loop where an exception
    // would end the test.
    asio::write(c.socket(), asio::buffer(&req[sent], 1), ec);
    std::this_thread::sleep_for(200ms);  // 5 bytes per second; the head takes ~7 s
    // Stops after the deadline of 1 s but long before the head would be complete.
    if (std::chrono::steady_clock::now() - start > 1500ms) break;
  }
  bool closed = false;
  EXPECT_EQ(c.rest(&closed), "");
  EXPECT_TRUE(closed);
  // Shows that the head was never finished, so the empty result means a cut and not a lost answer.
  EXPECT_LT(sent, req.size());
  // An idle keep-alive connection is closed after the idle timeout.
  Client idle(s.port);
  idle.send(get("/hello"));
  idle.read();
  EXPECT_TRUE(closed_without_answer(idle));
}

TEST(Server, ATrickledBodyIsCutAtTheRequestDeadline) {
  http::Options o;
  o.request_timeout = 1s;
  TestServer s(o);
  Client c(s.port);
  auto start = std::chrono::steady_clock::now();
  // Half of the announced body goes out at once and at most 20 bytes follow, so it cannot complete
  // at 520 of 1000.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'b'));
  // One byte every 200 ms: each read makes progress, the request as a whole does not.
  boost::system::error_code ec;
  for (int i = 0; i < 20 && !ec; ++i) {
    std::this_thread::sleep_for(200ms);
    asio::write(c.socket(), asio::buffer("b", 1), ec);
    if (std::chrono::steady_clock::now() - start > 1500ms) break;
  }
  bool closed = false;
  EXPECT_EQ(c.rest(&closed), "");  // closed without an answer
  EXPECT_TRUE(closed);
  // Leaves room for the deadline of 1 s and the loop of about 1.5 s, but not for a much later
  // close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  expect_serving(s.port);
}

TEST(Server, TheRequestDeadlineStartsAtTheRequestsFirstByte) {
  http::Options o;
  // The idle timeout must outlast the pause of 1.5 s. Counted from the previous answer, the second
  // request would end after about 2.1 s and miss its deadline of 1 s; counted from its own first
  // byte it takes 0.6 s.
  o.idle_timeout = 3s;
  o.request_timeout = 1s;
  TestServer s(o);
  Client c(s.port);
  c.send(get("/hello?first"));
  EXPECT_EQ(c.read().body(), "{\"hello\":\"first\"}");
  // Idle for longer than a request may take, then a request that is sent over 600 ms.
  std::this_thread::sleep_for(1500ms);
  const std::string req = post("/echo", "late");
  c.send(req.substr(0, 10));
  std::this_thread::sleep_for(600ms);
  c.send(req.substr(10));
  EXPECT_EQ(c.read().body(), "4:late");
}

// Slow uploads hold at most the body budget; past it a body is refused with 503 while other
// requests go on being served, and the budget comes back as the uploads end.
TEST(Server, SlowUploadsHoldNoMoreThanTheBodyBudget) {
  http::Options o;
  // An upload counts with its announced 300000 bytes, not the 150000 sent so far: three make
  // 900000, and a fourth would need 1200000. Counted by bytes received, six would have fitted.
  o.body_budget = 1000000;
  TestServer s(o);
  const std::string body(300000, 'u');
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n";
  // Client holds an io_context, which can be neither copied nor moved, so the vector stores
  // pointers. They also keep the connections open.
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.push_back(std::make_unique<Client>(s.port));
    uploads.back()->send(head + body.substr(0, 150000));
  }
  std::vector<Client*> holding;
  int refused = 0;
  for (auto& u : uploads) {
    // Silence for 500 ms is taken as acceptance, because a refusal is sent without waiting for the
    // rest of the body.
    if (!u->readable_within(500ms)) {
      holding.push_back(u.get());  // no answer yet: its body is being read
      continue;
    }
    auto res = u->read();
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "Failed to buffer the request body: too many request bodies in progress");
    EXPECT_FALSE(res.keep_alive());
    ++refused;
  }
  // Which uploads get a share depends on timing; the numbers do not.
  EXPECT_EQ(holding.size(), 3u);
  EXPECT_EQ(refused, 5);
  // Meanwhile: a request without a body, and one whose body fits in what is left.
  expect_serving(s.port);
  Client small(s.port);
  // 900000 bytes are still held, so five more fit within the budget.
  small.send(post("/echo", "small"));
  EXPECT_EQ(small.read().body(), "5:small");
  for (Client* h : holding) {
    h->send(body.substr(150000));
    EXPECT_EQ(h->read().body(), "300000:" + body.substr(0, 32));
  }
  // The finished uploads gave their share back.
  for (int i = 0; i < 3; ++i) {
    // Had the uploads kept their 900000, just 100000 would be left and the first of these would be
    // refused.
    Client again(s.port);
    again.send(head + body);
    EXPECT_EQ(again.read().body(), "300000:" + body.substr(0, 32));
  }
}

TEST(Server, ConnectionsPastTheCapAreClosedAtOnce) {
  http::Options o;
  o.max_connections = 4;
  TestServer s(o);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Client>(s.port));
    open.back()->send(get("/hello?" + std::to_string(i)));
    // Waiting for the answer makes sure that the server has counted this connection before the
    // next one opens.
    EXPECT_EQ(open.back()->read().body(), "{\"hello\":\"" + std::to_string(i) + "\"}");
  }
  // The four idle keep-alive connections count: the fifth is closed unanswered.
  Client over(s.port);
  over.send(get("/hello?over"));
  EXPECT_TRUE(closed_without_answer(over));
  // The ones inside the cap go on being served.
  open[0]->send(get("/hello?again"));
  EXPECT_EQ(open[0]->read().body(), "{\"hello\":\"again\"}");
  // Once one closes, a new connection gets its place (as soon as the server has seen the close).
  open.pop_back();
  bool served = false;
  // The server notices the close in its own time, so an attempt that comes too early is closed
  // unanswered and has to be repeated.
  for (int attempt = 0; attempt < 40 && !served; ++attempt) {
    Client c(s.port);
    c.send(get("/hello?in"));
    boost::system::error_code ec;
    // A close makes the socket readable as well. Bytes being available tells an answer from a
    // close, on which read() would throw.
    if (c.readable_within(1000ms) && c.socket().available(ec) > 0) {
      served = c.read().body() == "{\"hello\":\"in\"}";
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(served);
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT", within a few seconds of now.
void expect_date(const beast::http::response<beast::http::string_body>& res, const std::string& what) {
  const std::string date(res[beast::http::field::date]);
  ASSERT_EQ(date.size(), 29u) << what << ": " << date;
  std::tm t{};
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
  // strptime returns the place where it stopped; the zero there rules out text after the date.
  ASSERT_TRUE(end && *end == '\0') << what << ": " << date;
  // 29 characters and the terminating zero.
  char again[30];
  std::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &t);
  EXPECT_EQ(date, again) << what;  // two-digit day, English names, as written back
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift the result.
  const std::time_t when = ::timegm(&t);
  EXPECT_LE(std::abs(std::time(nullptr) - when), 5) << what << ": " << date;
  EXPECT_EQ(res.count(beast::http::field::server), 0u) << what;
}

TEST(Server, EveryAnswerHasADateAndNoServerHeader) {
  TestServer s;
  Client c(s.port);
  // /throw-not has no route, so like /nowhere it gets the fallback's 404. /not-modified adds a
  // status that has no body.
  for (const char* target : {"/hello?d", "/text", "/empty", "/not-modified", "/nowhere", "/throw-not"}) {
    c.send(get(target));
    auto res = c.read();
    expect_date(res, target);
  }
  c.send(post("/echo", "dated"));
  expect_date(c.read(), "POST /echo");
  // The server's own refusals too.
  Client bad(s.port);
  bad.send("GARBAGE\r\n\r\n");
  expect_date(bad.read(), "400 malformed");
  // A new second is shown once it has come.
  Client later(s.port);
  later.send(get("/empty"));
  const std::string first(later.read()[beast::http::field::date]);
  // The date has whole seconds, so 1.1 s is sure to cross into a new one; a text formatted once
  // and kept would fail here.
  std::this_thread::sleep_for(1100ms);
  later.send(get("/empty"));
  EXPECT_NE(later.read()[beast::http::field::date], first);
}

TEST(Server, ThrowingOrAbortingHandlerEndsOnlyItsRequest) {
  TestServer s;
  // Capturing starts before the requests because the reports are written while they are handled.
  testing::internal::CaptureStderr();
  Client a(s.port);
  a.send(get("/throw"));
  EXPECT_TRUE(closed_without_answer(a));
  Client b(s.port);
  b.send(get("/abort"));
  EXPECT_TRUE(closed_without_answer(b));
  // Both closes have been seen by now. The test relies on a report being written before its
  // connection closes.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("handler blew up\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DB Query should not fail: gone\n"), std::string::npos) << err;
  expect_serving(s.port);
}

TEST(Server, AWaitingHandlerDoesNotHoldOtherConnections) {
  TestServer s;
  Client poll(s.port);
  // 3 s leaves time for five full exchanges on other connections before this answer falls due.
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
  // The soft limit is raised only where the hard limit allows it, as an ordinary process cannot go
  // beyond that.
  if (rl.rlim_cur < 1200 && rl.rlim_max >= 1200) {
    rl.rlim_cur = 1200;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  TestServer s;
  std::vector<std::unique_ptr<Client>> clients;
  // Connecting, sending and reading are separate loops: all connections are open before the first
  // request, and all requests are sent before the first answer is read.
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
  // No route has this path, so the request falls through to the fallback, which answers the
  // handshake.
  ws.handshake("x", "/socket.io/?EIO=4&transport=websocket");
  // The temporary string lives until the end of the statement, which is long enough because this
  // write blocks.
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
  // --data-binary sends the file unchanged, and the header makes curl ask for the interim 100
  // before the body.
  std::string cmd = "curl -s -H 'Expect: 100-continue' --data-binary @" + path +
                    " http://127.0.0.1:" + std::to_string(s.port) + "/echo";
  // Needs curl on the search path; without it the output is empty and the comparison fails.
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
  // next() may hand out the main context first; with two contexts, the following call gives the
  // other one.
  if (other == &runtime.main()) other = &runtime.next();
  asio::post(*other, [] { throw std::runtime_error("stray task failed"); });
  std::atomic<bool> later = false;
  asio::steady_timer t(*other, 50ms);
  // Lasts longer than the 50 ms timer, so the main context still has work when the other thread
  // sets the flag.
  asio::steady_timer main_work(runtime.main(), 100ms);
  t.async_wait([&](boost::system::error_code) { later = true; });
  main_work.async_wait([](boost::system::error_code) {});
  testing::internal::CaptureStderr();
  // Nothing calls stop() here: run() has to return by itself once the timers are done, in spite of
  // the exception.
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
  // The accept loop is queued before the runner starts, so run() finds work on the main context.
  asio::co_spawn(runtime.main(), server.serve(), [](std::exception_ptr, boost::system::error_code) {});
  std::thread runner([&] { runtime.run(); });

  std::vector<std::unique_ptr<Client>> clients;
  std::set<std::string> threads;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send(get("/thread"));
    // The thread ids arrive as text in the body; the set keeps different ones, so its size is the
    // number of threads that answered.
    threads.insert(clients.back()->read().body());
  }
  // A keep-alive connection stays on its thread.
  for (auto& c : clients) {
    c->send(get("/thread"));
    EXPECT_TRUE(threads.count(c->read().body()));
  }
  // The accept loop and three connections are still open, so run() needs stop() to return. The
  // join must follow before runner, server and runtime are destroyed.
  runtime.stop();
  runner.join();
  EXPECT_EQ(threads.size(), 3u);
}

TEST(Runtime, TheSideContextRunsOnAThreadOfItsOwnWhileTheWorkersAreBusy) {
  http::Runtime runtime(2);
  // Four calls go round the two workers twice, so each context that next() hands out is compared.
  for (unsigned i = 0; i < 4; ++i) EXPECT_NE(&runtime.next(), &runtime.side());
  // Each worker's handler waits until the side context has run a task: that task does not
  // queue behind the workers' handlers.
  std::atomic<bool> side_ran = false;
  std::atomic<int> workers_saw_it = 0;
  std::set<std::thread::id> workers;
  std::thread::id side;
  std::mutex mu;
  // With two workers, two calls in a row give different contexts, so each gets one of the waiting
  // tasks.
  asio::io_context* first = &runtime.next();
  asio::io_context* second = &runtime.next();
  for (asio::io_context* c : {first, second})
    asio::post(*c, [&] {
      {
        // Both workers insert at about the same time, and std::set is not made for that without a
        // lock.
        std::lock_guard lock(mu);
        workers.insert(std::this_thread::get_id());
      }
      // A bound on the wait: if the side task were stuck behind these handlers, the test would
      // fail after 5 s and not hang.
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!side_ran && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (side_ran) ++workers_saw_it;
    });
  asio::post(runtime.side(), [&] {
    // Stored before the flag is set and read only after run() has returned, so it needs no lock.
    side = std::this_thread::get_id();
    side_ran = true;
  });
  runtime.run();
  // Both handlers saw the flag while still occupying their threads, so the side task cannot have
  // run on either.
  EXPECT_EQ(workers_saw_it, 2);
  EXPECT_EQ(workers.size(), 2u);
  EXPECT_FALSE(workers.count(side));
}

TEST(Runtime, ConnectionsAreSpreadOverTheContextsInTurn) {
  http::Runtime runtime(3);
  std::vector<asio::io_context*> seen;
  // Six calls over three contexts go round twice, so calls 0 and 3 must give the same one. run()
  // is not needed for that.
  for (int i = 0; i < 6; ++i) seen.push_back(&runtime.next());
  EXPECT_EQ(seen[0], seen[3]);
  EXPECT_EQ(seen[1], seen[4]);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
}

}  // namespace
