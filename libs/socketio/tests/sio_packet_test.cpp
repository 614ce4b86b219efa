/*
 * Checks the Socket.IO packet text in both directions: parse() turns it into a Packet or nothing,
 * and the encode functions build what the server sends. The text here starts at the Socket.IO type
 * digit, without the Engine.IO "4" that precedes it on the wire. A last test feeds an encoded
 * event back to parse(), tying the two halves together.
 */
#include "socketio/sio_packet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace socketio::sio;

namespace {

// An id of {} means that no ack was asked for, which is not the same as id 0.
Packet make(PacketType t, std::string nsp, std::optional<std::uint64_t> id, unsigned attachments, std::string data) {
  return Packet{t, std::move(nsp), id, attachments, std::move(data)};
}

struct Case {
  const char* name;
  std::string text;
  // Holds nullopt where parse() must refuse the text.
  std::optional<Packet> expected;
};

// The parts come in a fixed order: type, attachment count with a dash, namespace with a comma, ack
// id, JSON. So "62-/x,9[...]" is type 6 with 2 attachments in "/x" with id 9, and "212[...]" is
// type 2 with id 12. A missing namespace becomes "/", and the JSON is checked but kept as text.
TEST(SioPacket, ParsesWhatClientsSend) {
  using T = PacketType;
  // The literal with \x1e is split in two because the b after it would otherwise be read as
  // another hex digit.
  const std::vector<Case> cases = {
      {"connect to /", "0", make(T::connect, "/", {}, 0, "")},
      {"connect with auth", "0{\"token\":\"x\"}", make(T::connect, "/", {}, 0, "{\"token\":\"x\"}")},
      {"connect to /admin", "0/admin,", make(T::connect, "/admin", {}, 0, "")},
      {"connect to /admin without comma", "0/admin", make(T::connect, "/admin", {}, 0, "")},
      {"connect to /admin with auth", "0/admin,{\"a\":1}", make(T::connect, "/admin", {}, 0, "{\"a\":1}")},
      {"disconnect", "1", make(T::disconnect, "/", {}, 0, "")},
      {"event", "2[\"lap\",{\"t\":1}]", make(T::event, "/", {}, 0, "[\"lap\",{\"t\":1}]")},
      {"event asking for an ack", "212[\"lap\"]", make(T::event, "/", 12, 0, "[\"lap\"]")},
      {"event in a namespace with ack id", "2/admin,3[\"x\"]", make(T::event, "/admin", 3, 0, "[\"x\"]")},
      {"event named by a number", "2[7]", make(T::event, "/", {}, 0, "[7]")},
      {"ack", "35[1,2]", make(T::ack, "/", 5, 0, "[1,2]")},
      {"connect error object", "4{\"message\":\"x\"}", make(T::connect_error, "/", {}, 0, "{\"message\":\"x\"}")},
      {"connect error string", "4\"x\"", make(T::connect_error, "/", {}, 0, "\"x\"")},
      {"binary event", "51-[\"img\",{\"_placeholder\":true,\"num\":0}]",
       make(T::binary_event, "/", {}, 1, "[\"img\",{\"_placeholder\":true,\"num\":0}]")},
      {"binary ack with id", "62-/x,9[{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]",
       make(T::binary_ack, "/x", 9, 2, "[{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]")},

      {"empty", "", std::nullopt},
      {"unknown type", "7", std::nullopt},
      {"connect with array", "0[1]", std::nullopt},
      {"disconnect with data", "1{}", std::nullopt},
      {"event without data", "2", std::nullopt},
      {"event with empty array", "2[]", std::nullopt},
      {"event with object", "2{}", std::nullopt},
      {"event with reserved name", "2[\"connect\"]", std::nullopt},
      {"event with reserved name disconnect", "2[\"disconnect\",1]", std::nullopt},
      {"event named by an object", "2[{}]", std::nullopt},
      {"broken JSON", "2[\"lap\"", std::nullopt},
      {"trailing garbage", "2[\"lap\"]x", std::nullopt},
      {"ack with object", "3{}", std::nullopt},
      {"connect error without data", "4", std::nullopt},
      {"binary without count", "5-[\"a\"]", std::nullopt},
      {"binary with zero attachments", "50-[\"a\"]", std::nullopt},
      {"binary with too many attachments", "511-[\"a\"]", std::nullopt},
      {"binary count not a number", "5x-[\"a\"]", std::nullopt},
      {"binary without dash", "51[\"a\"]", std::nullopt},
      {"ack id too large", "29999999999999999999[\"a\"]", std::nullopt},
      {"control character in namespace",
       std::string("0/a\x1e"
                   "b,"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.expected) << c.name;
  }
}

// The event name is escaped, while the data goes in as it stands: "7" comes out as a number, so
// the caller must pass valid JSON. The namespace "/" is left out together with its comma.
TEST(SioPacket, EncodesServerPackets) {
  EXPECT_EQ(encode_connect("AbC-_1"), "0{\"sid\":\"AbC-_1\"}");
  EXPECT_EQ(encode_connect_error("/admin", "Invalid namespace"), "4/admin,{\"message\":\"Invalid namespace\"}");
  EXPECT_EQ(encode_connect_error("/", "Invalid namespace"), "4{\"message\":\"Invalid namespace\"}");
  EXPECT_EQ(encode_event("new_lap", "{\"lap\":3}"), "2[\"new_lap\",{\"lap\":3}]");
  EXPECT_EQ(encode_event("new_track", "7"), "2[\"new_track\",7]");
  EXPECT_EQ(encode_event("a\"b\\c", "null"), "2[\"a\\\"b\\\\c\",null]");
}

TEST(SioPacket, EncodedEventsParseBack) {
  const std::string text = encode_event("track_best", "{\"track\":1,\"sector\":0,\"time\":12345}");
  auto p = parse(text);
  // Stops the test here on a failed parse, as the lines below dereference the optional.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, PacketType::event);
  EXPECT_EQ(p->nsp, "/");
  EXPECT_EQ(p->data, "[\"track_best\",{\"track\":1,\"sector\":0,\"time\":12345}]");
}

}  // namespace
