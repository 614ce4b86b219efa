#include "socketio/sio_packet.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace socketio::sio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool data_fits(PacketType type, const boost::json::value* v) {
  switch (type) {
    case PacketType::connect: return v == nullptr || v->is_object();
    case PacketType::disconnect: return v == nullptr;
    case PacketType::connect_error: return v != nullptr && (v->is_object() || v->is_string());
    case PacketType::event:
    case PacketType::binary_event: {
      if (v == nullptr || !v->is_array() || v->as_array().empty()) return false;
      const auto& first = v->as_array().front();
      if (first.is_number()) return true;
      return first.is_string() && !reserved_event(first.as_string());
    }
    case PacketType::ack:
    case PacketType::binary_ack: return v != nullptr && v->is_array();
  }
  return false;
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
    if (!data_fits(p.type, nullptr)) return std::nullopt;
    return p;
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(rest, ec);
  if (ec || !data_fits(p.type, &v)) return std::nullopt;
  p.data.assign(rest);
  return p;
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
  out.append(boost::json::serialize(boost::json::string(message)));
  out.push_back('}');
  return out;
}

std::string encode_event(std::string_view name, std::string_view json) {
  const std::string quoted = boost::json::serialize(boost::json::string(name));
  std::string out;
  out.reserve(4 + quoted.size() + json.size());
  out.append("2[");
  out.append(quoted);
  out.push_back(',');
  out.append(json);
  out.push_back(']');
  return out;
}

}  // namespace socketio::sio
