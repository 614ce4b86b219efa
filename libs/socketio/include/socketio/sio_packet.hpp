#pragma once
// Socket.IO protocol 5 packets (the data of Engine.IO message packets): pure functions.
//
// Text form: the type digit, for binary packets the attachment count and "-", the
// namespace and "," unless it is "/", an acknowledgement id, then the JSON data.
// "2[\"lap\",{}]", "0/admin,", "51-[\"img\",{\"_placeholder\":true,\"num\":0}]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace socketio::sio {

enum class PacketType : std::uint8_t {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct Packet {
  PacketType type = PacketType::connect;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;  // acknowledgement id
  unsigned attachments = 0;         // binary packets: how many binary messages follow
  std::string data;                 // the JSON data as sent; empty when absent

  bool operator==(const Packet&) const = default;
};

// Names the client library keeps for its own events; they cannot be sent as events.
bool reserved_event(std::string_view name);

// Most binary attachments one packet may announce.
inline constexpr unsigned max_attachments = 10;

// One packet; std::nullopt when it is malformed or its data does not fit its type (CONNECT
// takes an object or nothing, DISCONNECT nothing, EVENT an array whose first element is a
// number or a non-reserved event name, ACK an array, CONNECT_ERROR an object or a string).
std::optional<Packet> parse(std::string_view text);

// CONNECT answer for namespace "/": 0{"sid":"..."}.
std::string encode_connect(std::string_view socket_id);
// CONNECT_ERROR: 4<nsp>,{"message":"..."} ("4{...}" for "/").
std::string encode_connect_error(std::string_view nsp, std::string_view message);
// `text` is one JSON value, with nothing but whitespace around it: what encode_event may carry.
bool is_json_value(std::string_view text);

// EVENT in namespace "/" with one argument: 2["<name>",<json>]. `json` must be one valid
// JSON value (see is_json_value); the name is escaped.
std::string encode_event(std::string_view name, std::string_view json);

}  // namespace socketio::sio
