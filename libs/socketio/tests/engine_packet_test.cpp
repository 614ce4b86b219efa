/*
 * Checks the text form of Engine.IO packets in both directions, by comparing results with literal
 * strings. Single packets are parsed first, then polling bodies that hold several packets are
 * split and joined, and finally the open packet and the error replies are built. The tests share
 * no state, so they can run in any order.
 */
#include "socketio/engine_packet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace socketio::eio;
using namespace std::chrono_literals;

namespace {

struct ParseCase {
  const char* name;
  std::string text;
  // Holds std::nullopt when the text must be rejected.
  std::optional<Packet> expected;
};

TEST(EnginePacket, ParsesTextPackets) {
  // The first character selects the type and the rest is data: "42[...]" is a message (4) whose
  // data starts with "2[". A leading "b" marks base64 instead, so "bAQID" yields the bytes 1, 2,
  // 3, while "bA" fails because one base64 character carries only 6 bits.
  const std::vector<ParseCase> cases = {
      {"open", "0", Packet{PacketType::open, "", false}},
      {"ping", "2", Packet{PacketType::ping, "", false}},
      {"probe pong", "3probe", Packet{PacketType::pong, "probe", false}},
      {"message keeps data as sent", "42[\"a\",{\"b\":1}]", Packet{PacketType::message, "2[\"a\",{\"b\":1}]", false}},
      {"upgrade", "5", Packet{PacketType::upgrade, "", false}},
      {"noop", "6", Packet{PacketType::noop, "", false}},
      {"base64 binary message", "bAQID", Packet{PacketType::message, std::string("\x01\x02\x03"), true}},
      {"base64 with padding", "baGk=", Packet{PacketType::message, "hi", true}},
      {"empty binary message", "b", Packet{PacketType::message, "", true}},
      {"empty", "", std::nullopt},
      {"unknown type digit", "7", std::nullopt},
      {"letter type", "x42", std::nullopt},
      {"bad base64", "b!!!!", std::nullopt},
      {"truncated base64", "bA", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_packet(c.text), c.expected) << c.name;
  }
}

TEST(EnginePacket, SplitsPollingBodiesOnTheRecordSeparator) {
  // The literals are split after \x1e because a hex escape takes every hex digit that follows, so
  // a "4" directly after it would become part of the escape.
  auto packets = parse_payload(
      "40\x1e"
      "42[\"x\"]\x1e"
      "3");
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0], (Packet{PacketType::message, "0", false}));
  EXPECT_EQ((*packets)[1], (Packet{PacketType::message, "2[\"x\"]", false}));
  EXPECT_EQ((*packets)[2], (Packet{PacketType::pong, "", false}));

  // One bad part spoils the whole body.
  EXPECT_FALSE(parse_payload("40\x1e"));
  // The empty part before the separator has no type digit.
  EXPECT_FALSE(
      parse_payload("\x1e"
                    "40"));
  EXPECT_FALSE(
      parse_payload("40\x1e"
                    "9"));
  // An empty body is a failure, not a list of zero packets.
  EXPECT_FALSE(parse_payload(""));
}

TEST(EnginePacket, JoinsFramesIntoAPollingBody) {
  const std::vector<std::string> frames = {"2", "42[\"a\",1]", "6"};
  // The explicit return type gives a view into the string held by frames; a deduced one would
  // return a copy.
  const auto body = join_payload(frames, [](const std::string& f) -> std::string_view { return f; });
  EXPECT_EQ(body,
            "2\x1e"
            "42[\"a\",1]\x1e"
            "6");
  auto back = parse_payload(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 3u);
  EXPECT_EQ(encode(PacketType::message, "0"), "40");
}

TEST(EnginePacket, OpenPacketCarriesTheHandshakeFields) {
  EXPECT_EQ(encode_open("abc", true, 25000ms, 20000ms, 100000),
            "0{\"sid\":\"abc\",\"upgrades\":[\"websocket\"],\"pingInterval\":25000,\"pingTimeout\":20000,"
            "\"maxPayload\":100000}");
  // Without the upgrade flag the upgrades array stays present but empty.
  EXPECT_EQ(encode_open("abc", false, 300ms, 200ms, 1000),
            "0{\"sid\":\"abc\",\"upgrades\":[],\"pingInterval\":300,\"pingTimeout\":200,\"maxPayload\":1000}");
}

TEST(EnginePacket, ErrorBodiesAndStatuses) {
  const struct {
    Error e;
    const char* body;
    unsigned status;
  } cases[] = {
      {Error::unknown_transport, "{\"code\":0,\"message\":\"Transport unknown\"}", 400},
      {Error::unknown_sid, "{\"code\":1,\"message\":\"Session ID unknown\"}", 400},
      {Error::bad_handshake_method, "{\"code\":2,\"message\":\"Bad handshake method\"}", 400},
      {Error::bad_request, "{\"code\":3,\"message\":\"Bad request\"}", 400},
      {Error::forbidden, "{\"code\":4,\"message\":\"Forbidden\"}", 403},
      {Error::unsupported_protocol_version, "{\"code\":5,\"message\":\"Unsupported protocol version\"}", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_body(c.e), c.body);
    // Only forbidden maps to 403.
    EXPECT_EQ(error_status(c.e), c.status);
  }
}

}  // namespace
