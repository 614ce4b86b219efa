#include "socketio/session_machine.hpp"

#include "socketio/session_id.hpp"
#include "socketio/sio_packet.hpp"

#include <algorithm>
#include <utility>

namespace socketio {

namespace {

Step reply(std::string packet, Channel to = Channel::active) {
  Step s;
  s.reply = std::move(packet);
  s.reply_to = to;
  return s;
}

}  // namespace

SessionMachine::SessionMachine(const Settings& settings, std::string sid, bool websocket, TimePoint now)
    : settings_(settings),
      sid_(std::move(sid)),
      upgrade_(websocket ? Upgrade::done : Upgrade::none),
      next_ping_(now + settings.ping_interval),
      join_deadline_(now + settings.connect_timeout) {}

std::string SessionMachine::open_packet() const {
  return eio::encode_open(sid_, !websocket(), settings_.ping_interval, settings_.ping_timeout, settings_.max_payload);
}

Step SessionMachine::close(CloseReason reason) {
  if (!is_open()) {
    last_poll_due_.reset();
    return {};
  }
  reason_ = reason;
  Step s;
  s.close = true;
  s.left = std::exchange(joined_, false);
  return s;
}

bool SessionMachine::begin_upgrade(TimePoint now) {
  if (!is_open() || upgrade_ != Upgrade::none) return false;
  upgrade_ = Upgrade::probing;
  upgrade_deadline_ = now + settings_.upgrade_timeout;
  return true;
}

void SessionMachine::probe_closed() {
  if (upgrade_ == Upgrade::probing || upgrade_ == Upgrade::probed) {
    upgrade_ = Upgrade::none;
    upgrade_deadline_.reset();
  }
}

std::string SessionMachine::last_poll_answer() const {
  return eio::encode(reason_ == CloseReason::client_close ? eio::PacketType::noop : eio::PacketType::close);
}

SessionMachine::TimePoint SessionMachine::deadline() const {
  if (!is_open()) return last_poll_due_.value_or(TimePoint::max());
  TimePoint t = awaiting_pong_ ? pong_deadline_ : next_ping_;
  if (join_deadline_) t = std::min(t, *join_deadline_);
  if (upgrade_deadline_) t = std::min(t, *upgrade_deadline_);
  return t;
}

Step SessionMachine::on_timer(TimePoint now) {
  if (!is_open()) {
    if (!last_poll_due_ || now < *last_poll_due_) return {};
    // The owed poll did not come: nothing keeps the session any longer.
    last_poll_due_.reset();
    Step s;
    s.close = true;
    return s;
  }
  if (awaiting_pong_ && now >= pong_deadline_) return close(CloseReason::ping_timeout);
  if (join_deadline_ && now >= *join_deadline_) return close(CloseReason::connect_timeout);
  Step s;
  if (upgrade_deadline_ && now >= *upgrade_deadline_) {
    upgrade_deadline_.reset();
    upgrade_ = Upgrade::none;
    s.drop_probe = true;
  }
  if (!awaiting_pong_ && now >= next_ping_) {
    awaiting_pong_ = true;
    pong_refreshed_ = false;
    pong_deadline_ = now + settings_.ping_timeout;
    s.reply = eio::encode(eio::PacketType::ping);
  }
  return s;
}

Step SessionMachine::on_packet(const eio::Packet& p, Channel from, TimePoint now) {
  if (!is_open()) return {};
  if (from == Channel::probe) return on_probe(p);

  // Traffic while a pong is due shows the client is alive: extend the wait once.
  if (awaiting_pong_ && !pong_refreshed_ && p.type != eio::PacketType::pong) {
    pong_deadline_ = now + settings_.ping_timeout;
    pong_refreshed_ = true;
  }
  switch (p.type) {
    case eio::PacketType::pong:
      awaiting_pong_ = false;
      next_ping_ = now + settings_.ping_interval;
      return {};
    case eio::PacketType::ping:
      // In protocol 4 only the server pings.
      return close(CloseReason::transport_error);
    case eio::PacketType::close: return on_client_close(now);
    case eio::PacketType::message: return p.binary ? on_message_binary() : on_message_text(p.data);
    case eio::PacketType::open:
    case eio::PacketType::upgrade:
    case eio::PacketType::noop: return {};
  }
  return {};
}

// A polling client's close can overtake the poll it already has on its way (they travel on
// separate connections). That poll is still answered, with a noop, so that the client sees a
// clean end rather than an unknown sid; the sid is kept for it no longer than a ping timeout.
Step SessionMachine::on_client_close(TimePoint now) {
  const bool probing = upgrade_ == Upgrade::probing || upgrade_ == Upgrade::probed;
  Step s = close(CloseReason::client_close);
  if (websocket()) return s;
  s.close = false;
  s.close_after_poll = true;
  s.drop_probe = probing;
  last_poll_due_ = now + settings_.ping_timeout;
  return s;
}

Step SessionMachine::on_probe(const eio::Packet& p) {
  if (upgrade_ != Upgrade::probing && upgrade_ != Upgrade::probed) return {};
  if (p.type == eio::PacketType::ping && p.data == "probe" && !p.binary) {
    upgrade_ = Upgrade::probed;
    Step s = reply(eio::encode(eio::PacketType::pong, "probe"), Channel::probe);
    s.flush_poll = true;
    return s;
  }
  if (p.type == eio::PacketType::upgrade) {
    upgrade_ = Upgrade::done;
    upgrade_deadline_.reset();
    Step s;
    s.upgraded = true;
    s.flush_poll = true;
    return s;
  }
  upgrade_ = Upgrade::none;
  upgrade_deadline_.reset();
  Step s;
  s.drop_probe = true;
  return s;
}

Step SessionMachine::on_message_binary() {
  // Binary messages only carry the attachments of a binary event or ack; they are dropped
  // with it, since the server handles no client events.
  if (pending_attachments_ == 0) return close(CloseReason::parse_error);
  --pending_attachments_;
  return {};
}

Step SessionMachine::on_message_text(const std::string& data) {
  if (pending_attachments_ > 0) return close(CloseReason::parse_error);
  auto parsed = sio::parse(data);
  if (!parsed) return close(CloseReason::parse_error);
  const sio::Packet& p = *parsed;
  using T = sio::PacketType;

  if (p.nsp != "/") {
    if (p.type != T::connect) return close(CloseReason::invalid_state);
    return reply(eio::encode(eio::PacketType::message, sio::encode_connect_error(p.nsp, "Invalid namespace")));
  }
  if (!joined_) {
    if (p.type != T::connect) return close(CloseReason::invalid_state);
    joined_ = true;
    join_deadline_.reset();
    socket_id_ = random_id();
    Step s = reply(eio::encode(eio::PacketType::message, sio::encode_connect(socket_id_)));
    s.joined = true;
    return s;
  }
  switch (p.type) {
    case T::connect:
    case T::connect_error: return close(CloseReason::invalid_state);
    case T::disconnect: {
      joined_ = false;
      Step s;
      s.left = true;
      return s;
    }
    case T::binary_event:
    case T::binary_ack: pending_attachments_ = p.attachments; return {};
    case T::event:
    case T::ack: return {};  // no client event is handled
  }
  return {};
}

}  // namespace socketio
