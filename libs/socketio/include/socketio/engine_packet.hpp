#pragma once
// Engine.IO protocol 4 packets: pure functions over bytes.
//
// A packet is a type digit followed by its data. Over WebSocket each text frame is one
// packet and a binary frame is a binary message; over long-polling a body holds packets
// separated by the record separator 0x1e, a binary message travelling as "b" + base64.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace socketio::eio {

enum class PacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct Packet {
  PacketType type = PacketType::noop;
  std::string data;
  bool binary = false;  // a binary message (data holds the raw bytes)

  bool operator==(const Packet&) const = default;
};

inline constexpr char record_separator = '\x1e';

// One text packet (a WebSocket text frame or one part of a polling body); std::nullopt
// when it is not a valid packet (empty, unknown type, bad base64).
std::optional<Packet> parse_packet(std::string_view text);

// A polling body: its packets in order; std::nullopt when any part is invalid.
std::optional<std::vector<Packet>> parse_payload(std::string_view body);

// A text packet: the type digit and the data.
std::string encode(PacketType type, std::string_view data = {});

// A polling body from already encoded text packets.
template <class Range, class Proj>
std::string join_payload(const Range& frames, Proj view) {
  std::size_t n = 0;
  for (const auto& f : frames) n += view(f).size() + 1;
  std::string out;
  out.reserve(n);
  for (const auto& f : frames) {
    if (!out.empty()) out.push_back(record_separator);
    out.append(view(f));
  }
  return out;
}

// The open packet of a handshake: sid, the transports it may upgrade to, the heartbeat
// and the largest payload a client may send.
std::string encode_open(std::string_view sid, bool can_upgrade, std::chrono::milliseconds ping_interval,
                        std::chrono::milliseconds ping_timeout, std::size_t max_payload);

// The errors a request below the Engine.IO path can be refused with.
enum class Error : int {
  unknown_transport = 0,
  unknown_sid = 1,
  bad_handshake_method = 2,
  bad_request = 3,
  forbidden = 4,
  unsupported_protocol_version = 5,
};

// {"code":N,"message":"..."}, the body of a refusal, with the standard message of the code.
std::string error_body(Error e);
// The same with a message of the server's own (the reference server's form for a handshake
// that its owner turns down: code forbidden and the reason). `message` needs no JSON escaping.
std::string error_body(Error e, std::string_view message);
// 403 for forbidden, 400 for every other error.
unsigned error_status(Error e);

// Standard base64 (padding optional); std::nullopt on a character outside the alphabet.
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace socketio::eio
