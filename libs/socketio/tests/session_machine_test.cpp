/*
 * Drives a SessionMachine with no sockets and no real clock: the tests hand it packets, timer
 * calls and close requests, with the time passed in wherever it matters. Calls to on_packet,
 * on_timer and close return a Step saying what the caller must send, drop or close, while
 * deadline() tells when on_timer is next due. Tests start from a fresh polling or WebSocket
 * session, or from one that has joined "/", and step it past the edge they check. An upgrade needs
 * begin_upgrade first, then the probe and upgrade packets on Channel::probe.
 */
#include "socketio/session_machine.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace socketio;
using namespace std::chrono_literals;
using eio::Packet;
using eio::PacketType;

namespace {

using TimePoint = SessionMachine::TimePoint;

// Kept away from the clock's zero, so that a time point left at its default cannot pass for a time
// counted from t0.
const TimePoint t0 = TimePoint{} + 1h;

// The limits lie far enough apart to be hit separately: ping at 100 ms, pong limit at 150, upgrade
// limit at 300, connect limit at 1000. A test after one of the later ones raises ping_interval, or
// the earlier ping would set the deadline.
Settings short_settings() {
  Settings s;
  s.ping_interval = 100ms;
  s.ping_timeout = 50ms;
  s.connect_timeout = 1000ms;
  s.upgrade_timeout = 300ms;
  return s;
}

// Takes the packet type as its wire digit, so text('2', "probe") stands for the frame "2probe".
Packet text(char type, std::string data = {}) { return Packet{static_cast<PacketType>(type), std::move(data), false}; }
Packet message(std::string data) { return text('4', std::move(data)); }
// Neither byte is zero, since a string built from a plain literal ends at the first NUL.
Packet binary() { return Packet{PacketType::message, "\x01\x02", true}; }

struct Machine : ::testing::Test {
  // Read on each call of polling(), so a test changes a field before it builds the machine that
  // should see it.
  Settings settings = short_settings();

  SessionMachine polling() { return SessionMachine(settings, "SID", false, t0); }
  // Joins at t0 itself, which leaves the first ping due at t0 + 100ms. The check is an EXPECT
  // because gtest's ASSERT macros do a plain return, which does not compile in a function that
  // returns a value.
  SessionMachine joined() {
    SessionMachine m = polling();
    EXPECT_TRUE(m.on_packet(message("0"), Channel::active, t0).joined);
    return m;
  }
};

TEST_F(Machine, OpenPacketOffersTheUpgradeOnlyOnPolling) {
  // The whole text is compared, so key order counts too. The maxPayload of 100000 is the Settings
  // default, as short_settings() leaves it alone.
  EXPECT_EQ(
      polling().open_packet(),
      "0{\"sid\":\"SID\",\"upgrades\":[\"websocket\"],\"pingInterval\":100,\"pingTimeout\":50,\"maxPayload\":100000}");
  EXPECT_EQ(SessionMachine(settings, "SID", true, t0).open_packet(),
            "0{\"sid\":\"SID\",\"upgrades\":[],\"pingInterval\":100,\"pingTimeout\":50,\"maxPayload\":100000}");
}

// The ping at 100 ms starts a 50 ms wait, hence the deadline at 150. The pong at 120 ends that
// wait and restarts the interval from its own arrival: the next ping is due at 120 + 100 = 220,
// not at 200.
TEST_F(Machine, PingsEveryIntervalAndAPongResetsTheClock) {
  SessionMachine m = joined();
  EXPECT_EQ(m.deadline(), t0 + 100ms);
  EXPECT_TRUE(m.on_timer(t0 + 99ms).reply.empty());  // early wake-up: nothing to do

  Step ping = m.on_timer(t0 + 100ms);
  EXPECT_EQ(ping.reply, "2");
  EXPECT_EQ(ping.reply_to, Channel::active);
  EXPECT_EQ(m.deadline(), t0 + 150ms);

  EXPECT_FALSE(m.on_packet(text('3'), Channel::active, t0 + 120ms).close);
  EXPECT_EQ(m.deadline(), t0 + 220ms);
  EXPECT_EQ(m.on_timer(t0 + 220ms).reply, "2");
  EXPECT_TRUE(m.is_open());
}

TEST_F(Machine, MissingPongClosesTheSession) {
  SessionMachine m = joined();
  ASSERT_EQ(m.on_timer(t0 + 100ms).reply, "2");
  // The limit is inclusive: 149 ms is still in time, 150 ms is not.
  EXPECT_FALSE(m.on_timer(t0 + 149ms).close);
  Step s = m.on_timer(t0 + 150ms);
  EXPECT_TRUE(s.close);
  EXPECT_TRUE(s.left);
  EXPECT_EQ(m.close_reason(), CloseReason::ping_timeout);
  // TimePoint::max() means that no timer is pending.
  EXPECT_EQ(m.deadline(), TimePoint::max());
  // A closed session ignores whatever still arrives.
  Step late = m.on_packet(text('3'), Channel::active, t0 + 160ms);
  EXPECT_FALSE(late.close);
  EXPECT_TRUE(late.reply.empty());
}

// The ping at 100 ms allows until 150. The event at 140 moves that to 140 + 50 = 190, but the one
// at 180 does not move it to 230. A client that keeps sending without answering the ping is
// therefore still closed.
TEST_F(Machine, OtherTrafficExtendsThePongWaitOnce) {
  SessionMachine m = joined();
  ASSERT_EQ(m.on_timer(t0 + 100ms).reply, "2");
  m.on_packet(message("2[\"x\"]"), Channel::active, t0 + 140ms);
  EXPECT_EQ(m.deadline(), t0 + 190ms);
  m.on_packet(message("2[\"x\"]"), Channel::active, t0 + 180ms);
  EXPECT_EQ(m.deadline(), t0 + 190ms);
  EXPECT_TRUE(m.on_timer(t0 + 190ms).close);
  EXPECT_EQ(m.close_reason(), CloseReason::ping_timeout);
}

TEST_F(Machine, JoiningSlashAnswersWithAFreshSocketId) {
  for (const char* connect : {"0", "0{\"token\":\"abc\"}"}) {
    SessionMachine m = polling();
    Step s = m.on_packet(message(connect), Channel::active, t0);
    EXPECT_TRUE(s.joined) << connect;
    EXPECT_TRUE(m.joined());
    // The leading 4 is the Engine.IO message type and the 0 after it the Socket.IO connect type.
    EXPECT_TRUE(std::regex_match(s.reply, std::regex("40\\{\"sid\":\"[A-Za-z0-9_-]{22}\"\\}"))) << s.reply;
    EXPECT_EQ(s.reply, "40{\"sid\":\"" + m.socket_id() + "\"}");
    EXPECT_NE(m.socket_id(), m.sid());
  }
  // Both machines have the sid "SID", so the socket id cannot be derived from the sid alone.
  EXPECT_NE(joined().socket_id(), joined().socket_id());
}

TEST_F(Machine, OtherNamespacesAreRefusedAndTheSessionStays) {
  SessionMachine m = polling();
  Step s = m.on_packet(message("0/admin,"), Channel::active, t0);
  EXPECT_EQ(s.reply, "44/admin,{\"message\":\"Invalid namespace\"}");
  EXPECT_FALSE(s.joined);
  EXPECT_FALSE(s.close);
  EXPECT_TRUE(m.on_packet(message("0"), Channel::active, t0 + 1ms).joined);
}

TEST_F(Machine, ClientThatJoinsNothingIsClosedAtTheConnectTimeout) {
  settings.ping_interval = 10s;  // keep heartbeats out of the way
  SessionMachine m = polling();
  m.on_packet(message("0/admin,"), Channel::active, t0);  // a refused join does not count
  EXPECT_EQ(m.deadline(), t0 + 1000ms);
  EXPECT_FALSE(m.on_timer(t0 + 999ms).close);
  EXPECT_TRUE(m.on_timer(t0 + 1000ms).close);
  EXPECT_EQ(m.close_reason(), CloseReason::connect_timeout);

  // joined() reads the same settings, so the 10s interval still holds. The deadline is now the
  // first ping, which shows that joining cancelled the connect timeout.
  SessionMachine j = joined();
  EXPECT_EQ(j.deadline(), t0 + 10s);
  EXPECT_FALSE(j.on_timer(t0 + 1000ms).close);
}

// A Socket.IO disconnect gives up the namespace but not the session, so left comes without close
// and a later connect is accepted.
TEST_F(Machine, LeavingAndRejoining) {
  SessionMachine m = joined();
  Step left = m.on_packet(message("1"), Channel::active, t0 + 1ms);
  EXPECT_TRUE(left.left);
  EXPECT_FALSE(left.close);
  EXPECT_FALSE(m.joined());
  EXPECT_TRUE(m.on_packet(message("0"), Channel::active, t0 + 2ms).joined);
}

// Well-formed events and acks are dropped without an answer, even "25[\"lap\"]", which asks for an
// ack with id 5.
TEST_F(Machine, ClientEventsAndAcksAreIgnored) {
  SessionMachine m = joined();
  for (const char* p : {"2[\"lap\",{\"a\":1}]", "25[\"lap\"]", "33[]", "2[5,\"x\"]"}) {
    Step s = m.on_packet(message(p), Channel::active, t0 + 1ms);
    EXPECT_FALSE(s.close) << p;
    EXPECT_TRUE(s.reply.empty()) << p;
  }
  EXPECT_TRUE(m.is_open());
}

TEST_F(Machine, ProtocolViolationsCloseTheSession) {
  const struct {
    const char* name;
    // Also the expected value of Step::left, which is set just for sessions that had joined.
    bool join_first;
    Packet packet;
    CloseReason reason;
    const char* last_poll = "1";  // what a waiting poll is answered with
  } cases[] = {
      {"event before joining", false, message("2[\"x\"]"), CloseReason::invalid_state},
      {"disconnect before joining", false, message("1"), CloseReason::invalid_state},
      {"second connect", true, message("0"), CloseReason::invalid_state},
      {"connect error from client", true, message("4{\"message\":\"x\"}"), CloseReason::invalid_state},
      {"event in a namespace not joined", true, message("2/admin,[\"x\"]"), CloseReason::invalid_state},
      {"malformed socket.io packet", true, message("2[\"x\""), CloseReason::parse_error},
      {"reserved event name", true, message("2[\"disconnect\"]"), CloseReason::parse_error},
      {"binary message without a binary packet", true, binary(), CloseReason::parse_error},
      {"client ping", true, text('2'), CloseReason::transport_error},
  };
  for (const auto& c : cases) {
    SessionMachine m = c.join_first ? joined() : polling();
    Step s = m.on_packet(c.packet, Channel::active, t0 + 1ms);
    EXPECT_TRUE(s.close) << c.name;
    EXPECT_EQ(s.left, c.join_first) << c.name;
    EXPECT_EQ(m.close_reason(), c.reason) << c.name;
    EXPECT_EQ(m.last_poll_answer(), c.last_poll) << c.name;
  }
  // Closes the server decides on are announced to a waiting poll.
  SessionMachine idle = polling();
  // The first timer call comes at 1000 ms, long after the ping was due at 100, and must still
  // close the session.
  ASSERT_TRUE(idle.on_timer(t0 + 1000ms).close);
  EXPECT_EQ(idle.last_poll_answer(), "1");
  SessionMachine shut = joined();
  ASSERT_TRUE(shut.close(CloseReason::server_close).close);
  EXPECT_EQ(shut.last_poll_answer(), "1");
}

// A WebSocket can be closed on the spot, but a polling client may still have a poll waiting, which
// is to be answered with a noop, "6". The session therefore stops being open at once and lingers
// until that poll is done.
TEST_F(Machine, ClientCloseEndsAWebSocketAtOnceAndAPollingSessionAtItsLastPoll) {
  enum class Start { polling, joined, awaiting_pong, probing, probed, websocket, upgraded };
  const struct {
    const char* name;
    Start start;
    bool left;
    bool after_poll;  // else closed at once
    // Set where an upgrade is under way, so that the caller also ends the probing connection.
    bool drop_probe = false;
  } cases[] = {
      {"polling, before joining", Start::polling, false, true},
      {"polling, joined", Start::joined, true, true},
      {"polling, a pong due", Start::awaiting_pong, true, true},
      {"polling, upgrade started", Start::probing, true, true, true},
      {"polling, probe answered", Start::probed, true, true, true},
      {"websocket", Start::websocket, true, false},
      {"upgraded from polling", Start::upgraded, true, false},
  };
  // The later states build on the earlier ones: upgraded is joined, then begin_upgrade, then the
  // probe, then the upgrade packet '5'.
  auto make = [&](Start start) {
    if (start == Start::polling) return polling();
    if (start == Start::websocket) {
      SessionMachine m(settings, "SID", true, t0);
      EXPECT_TRUE(m.on_packet(message("0"), Channel::active, t0).joined);
      return m;
    }
    SessionMachine m = joined();
    if (start == Start::awaiting_pong) {
      EXPECT_EQ(m.on_timer(t0 + 100ms).reply, "2");
    }
    if (start == Start::probing || start == Start::probed || start == Start::upgraded) {
      EXPECT_TRUE(m.begin_upgrade(t0));
    }
    if (start == Start::probed || start == Start::upgraded) m.on_packet(text('2', "probe"), Channel::probe, t0);
    if (start == Start::upgraded) {
      EXPECT_TRUE(m.on_packet(text('5'), Channel::probe, t0).upgraded);
    }
    return m;
  };
  // Falls between the ping at 100 ms and its pong limit at 150. The expected deadline, 120 + 50 =
  // 170, thus differs from both and cannot be a leftover of the heartbeat.
  const TimePoint at = t0 + 120ms;
  for (const auto& c : cases) {
    SessionMachine m = make(c.start);
    Step s = m.on_packet(text('1'), Channel::active, at);
    EXPECT_EQ(s.close, !c.after_poll) << c.name;
    EXPECT_EQ(s.close_after_poll, c.after_poll) << c.name;
    EXPECT_EQ(s.left, c.left) << c.name;
    EXPECT_EQ(s.drop_probe, c.drop_probe) << c.name;
    EXPECT_TRUE(s.reply.empty()) << c.name;
    EXPECT_FALSE(m.is_open()) << c.name;
    EXPECT_FALSE(m.joined()) << c.name;
    EXPECT_EQ(m.close_reason(), CloseReason::client_close) << c.name;
    EXPECT_EQ(m.last_poll_answer(), "6") << c.name;
    EXPECT_EQ(m.last_poll_owed(), c.after_poll) << c.name;
    // The sid is kept for one ping timeout at most, whatever the heartbeat was waiting for.
    EXPECT_EQ(m.deadline(), c.after_poll ? at + 50ms : TimePoint::max()) << c.name;
  }
}

TEST_F(Machine, ASessionOwingItsLastPollEndsWithThatPollOrAtItsDeadline) {
  const TimePoint at = t0 + 10ms;
  auto closed = [&] {
    SessionMachine m = joined();
    EXPECT_TRUE(m.on_packet(text('1'), Channel::active, at).close_after_poll);
    return m;
  };

  // Until then it takes nothing: no packet, no ping, no upgrade.
  SessionMachine m = closed();
  // Each of these would have an effect on an open session or break its rules: a second connect or
  // a client ping, for instance, closes a joined one.
  for (const Packet& p : {message("0"), text('1'), text('3'), text('2')}) {
    Step s = m.on_packet(p, Channel::active, at + 1ms);
    EXPECT_FALSE(s.close || s.close_after_poll || s.joined || !s.reply.empty()) << p.data;
  }
  EXPECT_FALSE(m.begin_upgrade(at + 1ms));
  EXPECT_EQ(m.deadline(), at + 50ms);
  Step early = m.on_timer(at + 49ms);
  EXPECT_FALSE(early.close);
  EXPECT_TRUE(early.reply.empty());
  EXPECT_TRUE(m.last_poll_owed());

  // No poll: the session ends at the deadline, once.
  EXPECT_TRUE(m.on_timer(at + 50ms).close);
  EXPECT_FALSE(m.last_poll_owed());
  EXPECT_EQ(m.deadline(), TimePoint::max());
  EXPECT_FALSE(m.on_timer(at + 60ms).close);

  // The poll came: closing it ends the wait.
  SessionMachine polled = closed();
  // The Step reports no close here, although the call ends the wait: the caller that answered the
  // poll must not rely on it for its own cleanup.
  EXPECT_FALSE(polled.close(CloseReason::client_close).close);
  EXPECT_FALSE(polled.last_poll_owed());
  EXPECT_EQ(polled.deadline(), TimePoint::max());
  EXPECT_FALSE(polled.on_timer(at + 50ms).close);
  EXPECT_EQ(polled.close_reason(), CloseReason::client_close);
}

// "52-" announces two attachments, so two binary packets are taken and the third belongs to
// nothing. Until the announced number has arrived, a text message is a parse error.
TEST_F(Machine, BinaryAttachmentsAreConsumedWithTheirPacket) {
  SessionMachine m = joined();
  EXPECT_FALSE(m.on_packet(message("52-[\"img\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]"),
                           Channel::active, t0)
                   .close);
  EXPECT_FALSE(m.on_packet(binary(), Channel::active, t0).close);
  EXPECT_FALSE(m.on_packet(binary(), Channel::active, t0).close);
  EXPECT_TRUE(m.on_packet(binary(), Channel::active, t0).close);  // one too many

  SessionMachine t = joined();
  t.on_packet(message("51-[\"img\",{\"_placeholder\":true,\"num\":0}]"), Channel::active, t0);
  EXPECT_TRUE(t.on_packet(message("2[\"x\"]"), Channel::active, t0).close);  // text before the attachment
  EXPECT_EQ(t.close_reason(), CloseReason::parse_error);
}

TEST_F(Machine, UpgradeFromPolling) {
  SessionMachine m = joined();
  ASSERT_TRUE(m.begin_upgrade(t0));
  EXPECT_FALSE(m.begin_upgrade(t0));  // one at a time
  EXPECT_FALSE(m.probed());

  // The waiting poll has to be released so that the client can stop polling, yet the session stays
  // on polling until '5' arrives.
  Step probe = m.on_packet(text('2', "probe"), Channel::probe, t0 + 1ms);
  EXPECT_EQ(probe.reply, "3probe");
  EXPECT_EQ(probe.reply_to, Channel::probe);
  EXPECT_TRUE(probe.flush_poll);
  EXPECT_TRUE(m.probed());
  EXPECT_FALSE(m.websocket());

  Step up = m.on_packet(text('5'), Channel::probe, t0 + 2ms);
  EXPECT_TRUE(up.upgraded);
  EXPECT_TRUE(up.flush_poll);
  EXPECT_TRUE(m.websocket());
  EXPECT_TRUE(m.joined());
  EXPECT_FALSE(m.begin_upgrade(t0 + 3ms));       // already on WebSocket
  EXPECT_EQ(m.on_timer(t0 + 100ms).reply, "2");  // heartbeat goes on over the new transport
}

// An upgrade can fail by a wrong packet on the probe, by the WebSocket closing, or by the timeout.
// After each, begin_upgrade must succeed again or the session at least remain open with the probe
// forgotten.
TEST_F(Machine, FailedUpgradesLeaveThePollingSessionUsable) {
  SessionMachine m = joined();
  ASSERT_TRUE(m.begin_upgrade(t0));
  Step bad = m.on_packet(message("2[\"x\"]"), Channel::probe, t0 + 1ms);
  EXPECT_TRUE(bad.drop_probe);
  EXPECT_FALSE(bad.close);
  EXPECT_TRUE(m.is_open());

  ASSERT_TRUE(m.begin_upgrade(t0 + 2ms));
  m.on_packet(text('2', "probe"), Channel::probe, t0 + 3ms);
  m.probe_closed();  // the WebSocket went away
  EXPECT_FALSE(m.probed());

  // With the 100 ms interval the ping would come before the upgrade limit at 300 ms and hide it.
  settings.ping_interval = 10s;
  SessionMachine slow = joined();
  ASSERT_TRUE(slow.begin_upgrade(t0));
  EXPECT_EQ(slow.deadline(), t0 + 300ms);
  Step timeout = slow.on_timer(t0 + 300ms);
  EXPECT_TRUE(timeout.drop_probe);
  EXPECT_FALSE(timeout.close);
  EXPECT_TRUE(slow.begin_upgrade(t0 + 301ms));
}

TEST_F(Machine, WebSocketSessionsCannotUpgrade) {
  SessionMachine m(settings, "SID", true, t0);
  EXPECT_TRUE(m.websocket());
  EXPECT_FALSE(m.begin_upgrade(t0));
}

}  // namespace
