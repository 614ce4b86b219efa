#pragma once
// The protocol state of one client, without sockets or timers: the runtime feeds it the
// packets that arrive and the times at which its deadline passes, and carries out the Step
// it returns. Covers the handshake's open packet, the heartbeat (server ping, client pong),
// the upgrade from polling to WebSocket, joining namespace "/" within the connect timeout,
// binary attachments that clients send, and closing.

#include "socketio/engine_packet.hpp"
#include "socketio/settings.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace socketio {

enum class CloseReason : std::uint8_t {
  none,
  client_close,     // the client sent a close packet or closed its transport
  transport_error,  // read/write failure or a protocol violation by the transport
  parse_error,      // a packet that does not parse
  invalid_state,    // a packet that makes no sense now (event before joining, second connect)
  ping_timeout,     // no pong within the ping timeout
  connect_timeout,  // no namespace joined within the connect timeout
  queue_full,       // the client does not take its packets fast enough
  server_close,     // the server shut the session
};

// Where a packet came from / where a reply goes: the transport in use, or the WebSocket a
// polling client is upgrading to.
enum class Channel : std::uint8_t { active, probe };

struct Step {
  std::string reply;  // a packet to send (active: through the client's queue; probe: directly)
  Channel reply_to = Channel::active;
  bool close = false;       // the session is over
  bool drop_probe = false;  // close the upgrading WebSocket; the session goes on
  bool upgraded = false;    // the upgrading WebSocket is now the active transport
  bool flush_poll = false;  // answer a waiting poll now, with a noop if nothing is queued
  bool joined = false;      // the client joined "/" and now receives broadcasts
  bool left = false;        // the client left "/"
  // The session is over, but on polling its sid stays until a poll is answered with
  // last_poll_answer(): the one waiting now, else the next, else none once deadline() passes.
  bool close_after_poll = false;
};

class SessionMachine {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  SessionMachine(const Settings& settings, std::string sid, bool websocket, TimePoint now);

  // The open packet that starts the session on its first transport.
  std::string open_packet() const;

  Step on_packet(const eio::Packet& p, Channel from, TimePoint now);
  // Call at or after deadline().
  Step on_timer(TimePoint now);
  // Ends the session for a reason found outside (transport failure, full queue). On a
  // session that owes its client a last poll, ends that wait (the poll was answered).
  Step close(CloseReason reason);

  // A WebSocket asks to take over this polling session. false: refuse it (already on
  // WebSocket, an upgrade under way, or closed).
  bool begin_upgrade(TimePoint now);
  // The upgrading WebSocket went away before the upgrade completed.
  void probe_closed();

  // What a poll still waiting when the session ends, or the poll owed after the client's own
  // close, is answered with: a noop when the client closed the session itself, else a close
  // packet.
  std::string last_poll_answer() const;
  // The client closed its polling session while no poll waited (see Step::close_after_poll)
  // and neither its next poll nor deadline() has come yet.
  bool last_poll_owed() const { return last_poll_due_.has_value(); }

  TimePoint deadline() const;
  bool is_open() const { return reason_ == CloseReason::none; }
  CloseReason close_reason() const { return reason_; }
  bool websocket() const { return upgrade_ == Upgrade::done; }
  // The probe was answered: polls are answered at once so that the client can pause polling.
  bool probed() const { return upgrade_ == Upgrade::probed; }
  bool joined() const { return joined_; }
  const std::string& sid() const { return sid_; }
  const std::string& socket_id() const { return socket_id_; }

 private:
  enum class Upgrade : std::uint8_t { none, probing, probed, done };

  Step on_message_text(const std::string& data);
  Step on_message_binary();
  Step on_probe(const eio::Packet& p);
  Step on_client_close(TimePoint now);

  const Settings& settings_;
  std::string sid_;
  std::string socket_id_;
  CloseReason reason_ = CloseReason::none;
  Upgrade upgrade_;
  bool joined_ = false;
  bool awaiting_pong_ = false;
  bool pong_refreshed_ = false;
  unsigned pending_attachments_ = 0;
  TimePoint next_ping_;
  TimePoint pong_deadline_;
  std::optional<TimePoint> join_deadline_;
  std::optional<TimePoint> upgrade_deadline_;
  std::optional<TimePoint> last_poll_due_;
};

}  // namespace socketio
