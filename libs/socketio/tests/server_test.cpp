// Protocol cases over real sockets: handshake, refusals, long-polling, heartbeat, limits,
// upgrade and clean-up.

#include "test_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

using namespace sio_test;
using beast::http::verb;

namespace {

const std::regex open_polling(
    "0\\{\"sid\":\"[A-Za-z0-9_-]{22}\",\"upgrades\":\\[\"websocket\"\\],\"pingInterval\":2000,\"pingTimeout\":1000,"
    "\"maxPayload\":100000\\}");
const std::regex open_websocket(
    "0\\{\"sid\":\"[A-Za-z0-9_-]{22}\",\"upgrades\":\\[\\],\"pingInterval\":2000,\"pingTimeout\":1000,"
    "\"maxPayload\":100000\\}");

// A polling session that joined "/": returns its sid.
std::string polling_join(HttpClient& c) {
  const std::string sid = sid_of(c.get(polling_target()).body());
  EXPECT_EQ(c.post(polling_target(sid), "40").body(), "ok");
  EXPECT_TRUE(c.get(polling_target(sid)).body().starts_with("40{\"sid\":"));
  return sid;
}

TEST(SocketIoServer, HandshakeFields) {
  TestServer server;
  HttpClient c(server.port);
  Response first = c.get(polling_target());
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_TRUE(std::regex_match(first.body(), open_polling)) << first.body();
  EXPECT_TRUE(first[beast::http::field::content_type].starts_with("text/plain"));
  EXPECT_NE(sid_of(c.get(polling_target()).body()), sid_of(first.body()));

  WsClient ws(server.port);
  ASSERT_TRUE(ws.is_open()) << ws.handshake_error.message();
  EXPECT_EQ(ws.response.count(beast::http::field::server), 0u);  // no version disclosure
  EXPECT_TRUE(std::regex_match(ws.read(), open_websocket));

  // Production defaults.
  asio::io_context ioc;
  socketio::SocketIo io(ioc.get_executor());
  EXPECT_EQ(io.settings().ping_interval, 25000ms);
  EXPECT_EQ(io.settings().ping_timeout, 20000ms);
  EXPECT_EQ(io.settings().max_payload, 100000u);
  EXPECT_EQ(io.settings().max_buffered_packets, 128u);
  EXPECT_EQ(io.settings().ws_read_buffer, 4096u);
  EXPECT_EQ(io.settings().ack_timeout, 5000ms);
  EXPECT_EQ(io.settings().connect_timeout, 45000ms);
  EXPECT_EQ(io.settings().max_unjoined_sessions, 10000u);
}

TEST(SocketIoServer, RefusalsCarryTheStandardErrorJson) {
  TestServer server;
  const struct {
    verb method;
    std::string target;
    std::string body;
  } cases[] = {
      {verb::get, "/socket.io/?EIO=4", "{\"code\":0,\"message\":\"Transport unknown\"}"},
      {verb::get, "/socket.io/?EIO=4&transport=flash", "{\"code\":0,\"message\":\"Transport unknown\"}"},
      {verb::get, "/socket.io/?EIO=4&transport=polling&sid=AAAAAAAAAAAAAAAAAAAAAA",
       "{\"code\":1,\"message\":\"Session ID unknown\"}"},
      {verb::post, "/socket.io/?EIO=4&transport=polling", "{\"code\":2,\"message\":\"Bad handshake method\"}"},
      {verb::get, "/socket.io/?EIO=4&transport=websocket", "{\"code\":3,\"message\":\"Bad request\"}"},
      {verb::get, "/socket.io/?EIO=3&transport=polling", "{\"code\":5,\"message\":\"Unsupported protocol version\"}"},
      {verb::get, "/socket.io/?transport=polling", "{\"code\":5,\"message\":\"Unsupported protocol version\"}"},
  };
  for (const auto& k : cases) {
    HttpClient c(server.port);
    Response r = c.request(k.method, k.target, "x");
    EXPECT_EQ(r.result_int(), 400) << k.target;
    EXPECT_EQ(r[beast::http::field::content_type], "application/json") << k.target;
    EXPECT_EQ(r.body(), k.body) << k.target;
  }

  // A WebSocket upgrade with an unknown sid is refused the same way.
  WsClient ws(server.port, "/socket.io/?EIO=4&transport=websocket&sid=AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(ws.is_open());
  EXPECT_EQ(ws.response.result_int(), 400);
}

TEST(SocketIoServer, MalformedWebSocketHandshakesAreRefusedWithoutASession) {
  TestServer server;
  const std::string target = "/socket.io/?EIO=4&transport=websocket";
  const struct {
    std::string lines;  // the key and version lines of the request
    unsigned status;
    std::string body;
  } cases[] = {
      {"Sec-WebSocket-Version: 13\r\n", 400, "The WebSocket handshake Sec-WebSocket-Key field is missing"},
      {"Sec-WebSocket-Key: " + std::string(25, 'A') + "\r\nSec-WebSocket-Version: 13\r\n", 400,
       "The WebSocket handshake Sec-WebSocket-Key field is invalid"},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", 400,
       "The WebSocket handshake Sec-WebSocket-Version field is missing"},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", 426,
       "The WebSocket handshake Sec-WebSocket-Version field is invalid"},
  };
  for (const auto& c : cases) {
    RawClient raw(server.port);
    raw.send(upgrade_request(target, c.lines));
    Response r = raw.read_response();
    EXPECT_EQ(r.result_int(), c.status) << c.lines;
    EXPECT_EQ(r.body(), c.body) << c.lines;
    EXPECT_EQ(r.count(beast::http::field::server), 0u) << c.lines;
    if (c.status == 426) {
      EXPECT_EQ(r[beast::http::field::sec_websocket_version], "13");
    }
  }
  EXPECT_EQ(server.io().session_count(), 0u);
}

TEST(SocketIoServer, ServesEveryPathBeginningWithTheRequestPath) {
  TestServer server;
  HttpClient c(server.port);
  // A plain prefix: no segment boundary needed.
  EXPECT_TRUE(std::regex_match(c.get("/socket.io?EIO=4&transport=polling").body(), open_polling));
  EXPECT_TRUE(std::regex_match(c.get("/socket.iox/y?EIO=4&transport=polling").body(), open_polling));
  for (const char* other : {"/socket", "/Socket.io/?EIO=4&transport=polling", "/api/socket.io/"}) {
    Response r = c.get(other);
    EXPECT_EQ(r.result_int(), 404) << other;
    EXPECT_EQ(r.body(), "") << other;
  }
  EXPECT_EQ(c.get("/ping").body(), "pong");  // routes stay with the router
}

TEST(SocketIoServer, LongPollingDeliversBroadcastsInOrder) {
  TestServer server;
  HttpClient c(server.port);
  const std::string sid = polling_join(c);
  ASSERT_TRUE(server.wait_clients(1));

  ASSERT_FALSE(server.emit("new_lap", "{\"lap\":1}"));
  ASSERT_FALSE(server.emit("new_track", "7"));
  EXPECT_EQ(c.get(polling_target(sid)).body(),
            "42[\"new_lap\",{\"lap\":1}]\x1e"
            "42[\"new_track\",7]");

  // A poll with nothing to send waits until there is something.
  auto pending = std::async(std::launch::async, [&] { return c.get(polling_target(sid)).body(); });
  EXPECT_EQ(pending.wait_for(150ms), std::future_status::timeout);
  ASSERT_FALSE(server.emit("event_state", "{\"time\":5,\"state\":\"ended\"}"));
  EXPECT_EQ(pending.get(), "42[\"event_state\",{\"time\":5,\"state\":\"ended\"}]");
}

TEST(SocketIoServer, BroadcastRefusesWhatClientsCouldNotDecode) {
  TestServer server;
  EXPECT_EQ(server.emit("connect", "1"), socketio::Errc::invalid_event_name);
  EXPECT_EQ(server.emit("new_lap", "{\"lap\":"), socketio::Errc::invalid_payload);
  EXPECT_EQ(server.emit("new_lap", "1 2"), socketio::Errc::invalid_payload);
  EXPECT_FALSE(server.emit("new_lap", "{}"));  // no clients: nothing to do, no error
}

TEST(SocketIoServer, HeartbeatOverWebSocket) {
  TestServer server(fast_heartbeat());
  // Each ping comes one interval after the session began or after the last pong.
  auto start = std::chrono::steady_clock::now();
  WsClient ws(server.port);
  ws.open_and_join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ws.read(), "2");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    start = std::chrono::steady_clock::now();
    ws.send("3");
  }
  ASSERT_FALSE(server.emit("new_track", "3"));
  EXPECT_EQ(ws.read_skipping_pings(), "42[\"new_track\",3]");
}

TEST(SocketIoServer, PingTimeoutClosesTheSession) {
  TestServer server(fast_heartbeat());
  const auto start = std::chrono::steady_clock::now();
  WsClient ws(server.port);
  ws.open_and_join();
  ASSERT_TRUE(server.wait_clients(1));
  EXPECT_EQ(ws.read(), "2");  // and no pong
  EXPECT_TRUE(ws.closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);  // ping interval + ping timeout
  EXPECT_TRUE(server.wait_clients(0));

  // A polling client that stops polling is dropped the same way: its sid is forgotten.
  HttpClient c(server.port);
  const std::string sid = polling_join(c);
  std::this_thread::sleep_for(900ms);
  Response r = c.get(polling_target(sid));
  EXPECT_EQ(r.body(), "{\"code\":1,\"message\":\"Session ID unknown\"}");
}

TEST(SocketIoServer, OversizedClientPacketsClose) {
  TestServer server;
  WsClient ws(server.port);
  ws.open_and_join();
  ws.send("42[\"x\",\"" + std::string(100000, 'a') + "\"]");
  EXPECT_TRUE(ws.closed_by_server());

  // Exactly at the limit is fine.
  WsClient ok(server.port);
  ok.open_and_join();
  const std::string at_limit = "42[\"x\",\"" + std::string(100000 - 10, 'a') + "\"]";
  ASSERT_EQ(at_limit.size(), 100000u);
  ok.send(at_limit);
  ASSERT_FALSE(server.emit("new_track", "1"));
  EXPECT_EQ(ok.read_skipping_pings(), "42[\"new_track\",1]");

  HttpClient c(server.port);
  const std::string sid = polling_join(c);
  Response big = c.post(polling_target(sid), "4" + std::string(100000, 'a'));
  EXPECT_EQ(big.result_int(), 413);
  HttpClient again(server.port);
  EXPECT_EQ(again.get(polling_target(sid)).body(), "{\"code\":1,\"message\":\"Session ID unknown\"}");
}

TEST(SocketIoServer, ClientsMustJoinWithinTheConnectTimeout) {
  auto settings = test_settings();
  settings.connect_timeout = 400ms;
  TestServer server(settings);

  const auto start = std::chrono::steady_clock::now();
  WsClient idle(server.port);
  sid_of(idle.read());
  WsClient refused(server.port);
  sid_of(refused.read());
  refused.send("40/admin,");
  EXPECT_EQ(refused.read(), "44/admin,{\"message\":\"Invalid namespace\"}");
  WsClient member(server.port);
  member.open_and_join();

  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(refused.closed_by_server());

  // The member outlives the limit and still gets broadcasts.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(server.emit("new_track", "2"));
  EXPECT_EQ(member.read_skipping_pings(), "42[\"new_track\",2]");
}

TEST(SocketIoServer, UpgradeFromPollingToWebSocket) {
  TestServer server;
  HttpClient c(server.port);
  const std::string sid = polling_join(c);

  // The client waits in a poll while it probes the WebSocket.
  auto pending = std::async(std::launch::async, [&] { return c.get(polling_target(sid)).body(); });
  WsClient ws(server.port, "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
  ASSERT_TRUE(ws.is_open());
  ws.send("2probe");
  EXPECT_EQ(ws.read(), "3probe");
  EXPECT_EQ(pending.get(), "6");  // the poll is released with a noop

  // A second upgrade while one is under way gets a WebSocket that is closed at once.
  WsClient second(server.port, "/socket.io/?EIO=4&transport=websocket&sid=" + sid);
  ASSERT_TRUE(second.is_open()) << second.handshake_error.message();
  EXPECT_EQ(second.try_read().error, websocket::error::closed);

  ws.send("5");
  ASSERT_TRUE(server.wait_clients(1));
  ASSERT_FALSE(server.emit("new_lap", "{\"lap\":2}"));
  EXPECT_EQ(ws.read_skipping_pings(), "42[\"new_lap\",{\"lap\":2}]");
  // Polling is over for this session.
  HttpClient late(server.port);
  EXPECT_EQ(late.get(polling_target(sid)).body(), "{\"code\":3,\"message\":\"Bad request\"}");
}

TEST(SocketIoServer, WebSocketControlFrames) {
  TestServer server;
  WsClient ws(server.port);
  ws.open_and_join();
  ASSERT_TRUE(server.wait_clients(1));
  // A WebSocket ping is answered with a pong carrying its payload.
  std::string pong;
  ws.stream().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  ws.stream().ping("are you there");
  // The answer to a packet sent after the ping comes after the pong.
  ws.send("40/admin,");
  EXPECT_EQ(ws.read(), "44/admin,{\"message\":\"Invalid namespace\"}");
  EXPECT_EQ(pong, "are you there");
  // A close from the client is answered with a close, and the session ends.
  boost::system::error_code ec;
  ws.stream().close(websocket::close_code::going_away, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(server.wait_clients(0));
}

TEST(SocketIoServer, ClosedSessionsAreForgotten) {
  TestServer server;
  std::vector<std::string> sids;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<WsClient>(server.port));
      sids.push_back(clients.back()->open_and_join());
    }
    ASSERT_TRUE(server.wait_clients(10));
    clients.clear();  // the clients go away without a word
    ASSERT_TRUE(server.wait_clients(0));
  }
  HttpClient c(server.port);
  for (const auto& sid : {sids.front(), sids.back()}) {
    EXPECT_EQ(c.get(polling_target(sid)).body(), "{\"code\":1,\"message\":\"Session ID unknown\"}");
  }
}

TEST(SocketIoServer, WebSocketForAnUpgradedSessionIsOpenedAndClosed) {
  TestServer server;
  HttpClient c(server.port);
  const std::string sid = polling_join(c);
  const std::string target = "/socket.io/?EIO=4&transport=websocket&sid=" + sid;
  WsClient ws(server.port, target);
  ws.send("2probe");
  ASSERT_EQ(ws.read(), "3probe");
  ws.send("5");
  HttpClient late(server.port);
  ASSERT_EQ(late.get(polling_target(sid)).body(), "{\"code\":3,\"message\":\"Bad request\"}");  // upgraded

  // The handshake completes; a close frame without a status code follows, and once the
  // client answers it the connection ends.
  RawClient raw(server.port);
  raw.send(upgrade_request(target));
  Response r = raw.read_response();
  EXPECT_EQ(r.result_int(), 101);
  EXPECT_EQ(r[beast::http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(r.count(beast::http::field::server), 0u);
  EXPECT_EQ(raw.read_bytes(2), std::string("\x88\x00", 2));
  raw.send(std::string("\x88\x80\x00\x00\x00\x00", 6));  // the client's close, masked, empty
  EXPECT_TRUE(raw.closed_by_server());

  // A stock client sees a WebSocket closed normally, not a broken handshake.
  WsClient stock(server.port, target);
  ASSERT_TRUE(stock.is_open()) << stock.handshake_error.message();
  EXPECT_EQ(stock.try_read().error, websocket::error::closed);

  // The session goes on over its WebSocket.
  ASSERT_FALSE(server.emit("new_track", "4"));
  EXPECT_EQ(ws.read_skipping_pings(), "42[\"new_track\",4]");
}

// A WebSocket keeps its place under the server's connection cap for as long as it is open,
// whether a session took it or it is being turned away.
TEST(SocketIoServer, WebSocketsCountAgainstTheConnectionCap) {
  http::Options options;
  options.max_connections = 2;
  TestServer server(test_settings(), 4, options);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  {
    WsClient ws(server.port);
    ASSERT_TRUE(ws.is_open()) << ws.handshake_error.message();
    ASSERT_TRUE(ws.read().starts_with("0{"));
    HttpClient second(server.port);
    EXPECT_EQ(second.get("/ping").body(), "pong");
    RawClient third(server.port);  // past the cap: closed at once
    EXPECT_TRUE(third.closed_by_server());
  }
  // Once the WebSocket is gone its place is free again.
  const auto end = std::chrono::steady_clock::now() + 5s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < end) {
    RawClient c(server.port);
    c.send(ping);
    try {
      served = c.read_response().result_int() == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(served);
}

TEST(SocketIoServer, ClientCloseReleasesTheWaitingPollWithANoop) {
  TestServer server;
  for (const bool join : {false, true}) {
    HttpClient c(server.port);
    const std::string sid = join ? polling_join(c) : sid_of(c.get(polling_target()).body());
    auto pending = std::async(std::launch::async, [&] { return c.get(polling_target(sid)); });
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    HttpClient other(server.port);
    EXPECT_EQ(other.post(polling_target(sid), "1").body(), "ok");
    const Response released = pending.get();
    EXPECT_EQ(released.result_int(), 200) << join;
    EXPECT_EQ(released.body(), "6") << join;
    const Response after = other.get(polling_target(sid));
    EXPECT_EQ(after.result_int(), 400) << join;
    EXPECT_EQ(after.body(), "{\"code\":1,\"message\":\"Session ID unknown\"}") << join;
  }
  EXPECT_TRUE(wait_sessions(server.io(), 0));
  EXPECT_TRUE(server.wait_clients(0));

  // A close the server decides on still ends a waiting poll with a close packet.
  auto settings = test_settings();
  settings.connect_timeout = 200ms;
  TestServer timing(settings);
  HttpClient c(timing.port);
  const std::string sid = sid_of(c.get(polling_target()).body());
  EXPECT_EQ(c.get(polling_target(sid)).body(), "1");
}

// The close can overtake the poll the client already sent: that poll still gets the noop.
TEST(SocketIoServer, ClientCloseBeforeThePollIsAnsweredByThatPoll) {
  TestServer server;
  const std::string unknown = "{\"code\":1,\"message\":\"Session ID unknown\"}";
  for (const bool join : {false, true}) {
    HttpClient c(server.port);
    const std::string sid = join ? polling_join(c) : sid_of(c.get(polling_target()).body());
    EXPECT_EQ(c.post(polling_target(sid), "1").body(), "ok");
    EXPECT_EQ(server.io().client_count(), 0u) << join;  // out of "/" at once
    ASSERT_FALSE(server.emit("new_track", "5"));        // and nothing more is queued for it
    const Response last = c.get(polling_target(sid));
    EXPECT_EQ(last.result_int(), 200) << join;
    EXPECT_EQ(last.body(), "6") << join;
    const Response after = c.get(polling_target(sid));
    EXPECT_EQ(after.result_int(), 400) << join;
    EXPECT_EQ(after.body(), unknown) << join;
  }
  EXPECT_TRUE(wait_sessions(server.io(), 0));

  // A client that closes and never polls again is kept for one ping timeout, taking nothing.
  HttpClient c(server.port);
  const std::string sid = polling_join(c);
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(c.post(polling_target(sid), "1").body(), "ok");
  const Response post = c.post(polling_target(sid), "40");
  EXPECT_EQ(post.result_int(), 400);
  EXPECT_EQ(post.body(), unknown);
  EXPECT_EQ(server.io().session_count(), 1u);
  EXPECT_TRUE(wait_sessions(server.io(), 0));
  EXPECT_GE(std::chrono::steady_clock::now() - closed, test_settings().ping_timeout);
  EXPECT_EQ(c.get(polling_target(sid)).body(), unknown);
}

TEST(SocketIoServer, HandshakesPastTheUnjoinedCapAreRefusedWhileMembersAreServed) {
  auto settings = test_settings();
  settings.max_unjoined_sessions = 3;
  settings.connect_timeout = 1000ms;
  TestServer server(settings);

  // Members joined before the cap filled up; they do not count against it.
  WsClient ws_member(server.port);
  ws_member.open_and_join();
  HttpClient poll_member(server.port);
  const std::string member_sid = polling_join(poll_member);
  ASSERT_TRUE(server.wait_clients(2));

  HttpClient c(server.port);
  std::vector<std::string> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(sid_of(c.get(polling_target()).body()));
  const auto filled = std::chrono::steady_clock::now();

  const std::string busy = "{\"code\":4,\"message\":\"Server busy\"}";
  for (int i = 0; i < 3; ++i) {
    Response r = c.get(polling_target());
    EXPECT_EQ(r.result_int(), 503);
    EXPECT_EQ(r[beast::http::field::content_type], "application/json");
    EXPECT_EQ(r.body(), busy);
  }
  WsClient refused(server.port);
  EXPECT_FALSE(refused.is_open());
  EXPECT_EQ(refused.response.result_int(), 503);
  EXPECT_EQ(refused.response.body(), busy);
  EXPECT_TRUE(wait_sessions(server.io(), 5));  // the refused ones left nothing

  // Members keep receiving broadcasts, and a waiting session can still join.
  ASSERT_FALSE(server.emit("new_lap", "{\"lap\":1}"));
  EXPECT_EQ(ws_member.read_skipping_pings(), "42[\"new_lap\",{\"lap\":1}]");
  EXPECT_EQ(poll_member.get(polling_target(member_sid)).body(), "42[\"new_lap\",{\"lap\":1}]");
  EXPECT_EQ(c.post(polling_target(waiting[0]), "40").body(), "ok");
  EXPECT_TRUE(c.get(polling_target(waiting[0])).body().starts_with("40{\"sid\":"));
  ASSERT_TRUE(server.wait_clients(3));

  // The one that joined made room for one more, made well after the waiting ones so that
  // it outlives them by half the connect timeout.
  std::this_thread::sleep_until(filled + settings.connect_timeout / 2);
  const std::string extra = sid_of(c.get(polling_target()).body());
  EXPECT_EQ(c.get(polling_target()).result_int(), 503);

  // Once the waiting ones reach the connect timeout, handshakes succeed again.
  std::this_thread::sleep_until(filled + settings.connect_timeout);
  EXPECT_TRUE(wait_sessions(server.io(), 4));  // the three members and `extra`
  for (const auto& sid : {waiting[1], waiting[2]}) {
    EXPECT_EQ(c.get(polling_target(sid)).body(), "{\"code\":1,\"message\":\"Session ID unknown\"}");
  }
  EXPECT_EQ(c.get(polling_target()).result_int(), 200);
  ASSERT_FALSE(server.emit("new_lap", "{\"lap\":2}"));
  EXPECT_EQ(ws_member.read_skipping_pings(), "42[\"new_lap\",{\"lap\":2}]");
}

TEST(SocketIoServer, SessionsThatNeverJoinLeaveNothingBehind) {
  auto settings = test_settings();
  settings.connect_timeout = 300ms;
  settings.upgrade_timeout = 5s;
  settings.max_unjoined_sessions = 4;
  TestServer server(settings);

  // Every state a session can wait in: polled once, a poll waiting, on a WebSocket, and
  // in the middle of an upgrade (probe answered, a poll waiting beside it).
  HttpClient idle(server.port);
  const std::string idle_sid = sid_of(idle.get(polling_target()).body());
  HttpClient polling(server.port);
  const std::string polling_sid = sid_of(polling.get(polling_target()).body());
  auto waiting = std::async(std::launch::async, [&] { return polling.get(polling_target(polling_sid)).body(); });
  WsClient ws(server.port);
  sid_of(ws.read());
  HttpClient upgrading(server.port);
  const std::string upgrading_sid = sid_of(upgrading.get(polling_target()).body());
  WsClient probe(server.port, "/socket.io/?EIO=4&transport=websocket&sid=" + upgrading_sid);
  probe.send("2probe");
  ASSERT_EQ(probe.read(), "3probe");
  auto upgrading_poll = std::async(std::launch::async, [&] { return upgrading.get(polling_target(upgrading_sid)); });
  ASSERT_EQ(server.io().session_count(), 4u);
  EXPECT_EQ(HttpClient(server.port).get(polling_target()).result_int(), 503);

  EXPECT_EQ(waiting.get(), "1");
  EXPECT_TRUE(ws.closed_by_server());
  EXPECT_TRUE(probe.closed_by_server());
  upgrading_poll.get();
  // No table entry, timer, queue or transport keeps any of them.
  EXPECT_TRUE(wait_sessions(server.io(), 0));
  for (const auto& sid : {idle_sid, polling_sid, upgrading_sid}) {
    EXPECT_EQ(idle.get(polling_target(sid)).body(), "{\"code\":1,\"message\":\"Session ID unknown\"}");
  }
  // They no longer count against the cap.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idle.get(polling_target()).result_int(), 200);
}

}  // namespace
