/*
 * Parses Engine.IO packets from their text form and writes them back, along with the open packet
 * and the JSON error bodies. A polling body is cut at its record separators by parse_payload, and
 * each piece goes through parse_packet, which calls base64_decode for binary ones. A text message
 * read from a WebSocket enters at parse_packet directly. The functions share no mutable state, and
 * the parsers report malformed input as std::nullopt.
 */
#include "socketio/engine_packet.hpp"

#include <array>
#include <cstdint>

namespace socketio::eio {

namespace {

constexpr std::array<std::int8_t, 256> base64_table() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

bool known_type(char c) { return c >= '0' && c <= '6'; }

}  // namespace

std::optional<std::string> base64_decode(std::string_view in) {
  static constexpr auto table = base64_table();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Padding is optional, but a lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits are never cleared; they shift out at the top. "TQ" gives 19, then 19 * 64 + 16 =
    // 1232; of its 12 bits the upper 8 are 77, 'M', and the last 4 are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<Packet> parse_packet(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == 'b') {
    auto bytes = base64_decode(text.substr(1));
    if (!bytes) return std::nullopt;
    // The 'b' form has no type digit, so it is always a message.
    return Packet{PacketType::message, std::move(*bytes), true};
  }
  if (!known_type(text.front())) return std::nullopt;
  // The enumerators are the digit characters themselves, so encode() can cast straight back.
  return Packet{static_cast<PacketType>(text.front()), std::string(text.substr(1)), false};
}

std::optional<std::vector<Packet>> parse_payload(std::string_view body) {
  std::vector<Packet> out;
  for (;;) {
    const auto sep = body.find(record_separator);
    auto p = parse_packet(body.substr(0, sep));
    // One bad packet rejects the whole body; an empty body or a trailing separator yields an empty
    // piece and fails too.
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
    if (sep == std::string_view::npos) break;
    body.remove_prefix(sep + 1);
  }
  return out;
}

std::string encode(PacketType type, std::string_view data) {
  std::string out;
  out.reserve(1 + data.size());
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

std::string encode_open(std::string_view sid, bool can_upgrade, std::chrono::milliseconds ping_interval,
                        std::chrono::milliseconds ping_timeout, std::size_t max_payload) {
  // The sid is base64url text, so it needs no escaping.
  std::string out = "0{\"sid\":\"";
  out.append(sid);
  // Both branches start with the quote that closes the sid.
  out.append(can_upgrade ? "\",\"upgrades\":[\"websocket\"]" : "\",\"upgrades\":[]");
  out.append(",\"pingInterval\":").append(std::to_string(ping_interval.count()));
  out.append(",\"pingTimeout\":").append(std::to_string(ping_timeout.count()));
  out.append(",\"maxPayload\":").append(std::to_string(max_payload));
  out.push_back('}');
  return out;
}

std::string error_body(Error e) {
  std::string_view message;
  switch (e) {
    case Error::unknown_transport: message = "Transport unknown"; break;
    case Error::unknown_sid: message = "Session ID unknown"; break;
    case Error::bad_handshake_method: message = "Bad handshake method"; break;
    case Error::bad_request: message = "Bad request"; break;
    case Error::forbidden: message = "Forbidden"; break;
    case Error::unsupported_protocol_version: message = "Unsupported protocol version"; break;
  }
  return error_body(e, message);
}

std::string error_body(Error e, std::string_view message) {
  // The message is inserted unescaped, so it must already be valid inside a JSON string.
  return "{\"code\":" + std::to_string(static_cast<int>(e)) + ",\"message\":\"" + std::string(message) + "\"}";
}

unsigned error_status(Error e) { return e == Error::forbidden ? 403 : 400; }

}  // namespace socketio::eio
