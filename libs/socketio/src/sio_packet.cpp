#include "socketio/sio_packet.hpp"

#include <json/reader.hpp>
#include <json/writer.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace socketio::sio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An event's data: an array whose first element is a number or an event name that is not
// reserved. Reads the whole array.
bool event_fits(json::reader& r) {
  if (r.peek() != json::value_kind::array || !r.begin_array() || !r.next_element()) return false;
  if (r.peek() == json::value_kind::string) {
    std::string_view name;
    if (!r.read_string(name) || reserved_event(name)) return false;
  } else if (r.peek() != json::value_kind::number || !r.skip()) {
    return false;
  }
  while (r.next_element())
    if (!r.skip()) return false;
  return !r.failed();
}

// `data` (not empty) is one JSON value that fits the packet's type. The value is checked in
// full, without building it.
bool data_fits(PacketType type, std::string_view data) {
  json::reader r(data);
  const json::value_kind kind = r.peek();
  switch (type) {
    case PacketType::connect:
      if (kind != json::value_kind::object) return false;
      break;
    case PacketType::disconnect: return false;
    case PacketType::connect_error:
      if (kind != json::value_kind::object && kind != json::value_kind::string) return false;
      break;
    case PacketType::event:
    case PacketType::binary_event: return event_fits(r) && r.finish();
    case PacketType::ack:
    case PacketType::binary_ack:
      if (kind != json::value_kind::array) return false;
      break;
  }
  return r.skip() && r.finish();
}

}  // namespace

bool reserved_event(std::string_view name) {
  static constexpr std::array<std::string_view, 6> names = {"connect",       "connect_error", "disconnect",
                                                            "disconnecting", "newListener",   "removeListener"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<Packet> parse(std::string_view s) {
  if (s.empty() || s[0] < '0' || s[0] > '6') return std::nullopt;
  Packet p;
  p.type = static_cast<PacketType>(s[0] - '0');
  std::size_t i = 1;

  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack) {
    const auto dash = s.find('-', i);
    if (dash == std::string_view::npos || dash == i) return std::nullopt;
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + dash, n);
    if (ec != std::errc{} || end != s.data() + dash || n < 1 || n > max_attachments) return std::nullopt;
    p.attachments = n;
    i = dash + 1;
  }

  if (i < s.size() && s[i] == '/') {
    const auto comma = s.find(',', i);
    const auto end = comma == std::string_view::npos ? s.size() : comma;
    p.nsp.assign(s.substr(i, end - i));
    // The namespace is echoed in a refusal; control characters (the polling record
    // separator among them) would break the framing.
    if (std::any_of(p.nsp.begin(), p.nsp.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return std::nullopt;
    i = comma == std::string_view::npos ? s.size() : comma + 1;
  }

  if (i < s.size() && is_digit(s[i])) {
    std::size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + j, id);
    // Ids beyond 2^53 cannot be represented by the client's numbers.
    if (ec != std::errc{} || id > (std::uint64_t{1} << 53)) return std::nullopt;
    p.id = id;
    i = j;
  }

  const std::string_view rest = s.substr(i);
  if (rest.empty()) {
    // Only CONNECT and DISCONNECT may come without data.
    if (p.type != PacketType::connect && p.type != PacketType::disconnect) return std::nullopt;
    return p;
  }
  if (!data_fits(p.type, rest)) return std::nullopt;
  p.data.assign(rest);
  return p;
}

bool is_json_value(std::string_view text) {
  json::reader r(text);
  return r.skip() && r.finish();
}

std::string encode_connect(std::string_view socket_id) {
  // Socket ids are base64url text: no escaping needed.
  std::string out = "0{\"sid\":\"";
  out.append(socket_id);
  out.append("\"}");
  return out;
}

std::string encode_connect_error(std::string_view nsp, std::string_view message) {
  std::string out = "4";
  if (nsp != "/") {
    out.append(nsp);
    out.push_back(',');
  }
  out.append("{\"message\":");
  json::append_string(out, message);
  out.push_back('}');
  return out;
}

std::string encode_event(std::string_view name, std::string_view json) {
  std::string out;
  out.reserve(6 + name.size() + json.size());
  out.append("2[");
  ::json::append_string(out, name);
  out.push_back(',');
  out.append(json);
  out.push_back(']');
  return out;
}

}  // namespace socketio::sio
