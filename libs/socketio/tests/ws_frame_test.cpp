/*
 * Builds raw WebSocket frames by hand and checks that a Reader turns them into the right messages,
 * control events and close codes, and that the server-side helpers give exact bytes. The builders
 * return byte strings, which go through read_all or straight into a Reader; events then drains it
 * into Seen values that compare field by field. The builders use none of the library's own frame
 * writers, so the expected input does not depend on the code under test.
 */
#include "socketio/ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace socketio::ws;
using Kind = Reader::Kind;

namespace {

// A frame as a client sends it: masked.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true) {
  // The first byte goes out as given: FIN bit, reserved bits and opcode are not checked, which
  // lets the violation tests build illegal frames.
  std::string f;
  f.push_back(static_cast<char>(first_byte));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    // The 64-bit length is written highest byte first: 70000 is 0x11170, so the eight bytes are 00
    // 00 00 00 00 01 11 70.
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  // The mask bytes all differ, so unmasking with the wrong offset shows up as wrong text. Payload
  // byte 4 uses mask[0] again; '3' (0x33) as the first byte is sent as 0x33 ^ 0x12 = 0x21.
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  return f;
}
// 0x81 is FIN plus opcode 1 (text). Without FIN, 0x01 opens a fragmented message, which has to be
// followed by continuation frames (opcode 0), the last of them with fin set.
std::string text(std::string_view p, bool fin = true) { return client_frame(fin ? 0x81 : 0x01, p); }
std::string binary(std::string_view p) { return client_frame(0x82, p); }
std::string continuation(std::string_view p, bool fin) { return client_frame(fin ? 0x80 : 0x00, p); }

// One event with its own copy of the payload, so it stays usable while the reader goes on.
// Equality covers all four fields: an expected row that leaves out binary and code also asserts
// that they are false and 0.
struct Seen {
  Kind kind;
  std::string payload;
  bool binary = false;
  std::uint16_t code = 0;
  bool operator==(const Seen&) const = default;
};

// Takes events until the reader wants more bytes. An unfinished frame or message therefore shows
// as a missing entry, not as an entry of its own.
std::vector<Seen> events(Reader& r) {
  std::vector<Seen> out;
  for (;;) {
    auto e = r.next();
    if (e.kind == Kind::need_more) return out;
    out.push_back({e.kind, std::string(e.payload), e.binary, e.code});
    // An error is recorded once and ends the loop. The reader keeps answering error after the
    // first one, so going on would never reach need_more.
    if (e.kind == Kind::error) return out;
  }
}

// Feeds the whole stream in one piece. `max` is the message size limit, 4096 the size of the read
// buffer.
std::vector<Seen> read_all(std::string_view bytes, std::size_t max = 100000) {
  Reader r(max, 4096);
  r.feed(bytes);
  return events(r);
}

TEST(WsFrame, ServerHeadersUseTheShortestLength) {
  // The explicit lengths are needed because the bytes contain NUL, where a string made from the
  // bare literal would end. 125 is the last size that fits the length byte itself; 126 needs the
  // 0x7e marker and two more bytes, 65536 the 0x7f marker and eight.
  EXPECT_EQ(server_header(Opcode::text, 0).view(), std::string("\x81\x00", 2));
  EXPECT_EQ(server_header(Opcode::text, 125).view(), std::string("\x81\x7d", 2));
  EXPECT_EQ(server_header(Opcode::text, 126).view(), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(server_header(Opcode::text, 65535).view(), std::string("\x81\x7e\xff\xff", 4));
  EXPECT_EQ(server_header(Opcode::binary, 65536).view(), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // The close code is two bytes, high byte first: 1000 is 0x03e8. For close_no_status nothing is
  // sent, and the payload is empty.
  EXPECT_EQ(close_frame(close_normal), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_EQ(close_frame(close_no_status), std::string("\x88\x00", 2));
  EXPECT_EQ(control_frame(Opcode::pong, "hi"), std::string("\x8a\x02hi", 4));
}

TEST(WsFrame, ReadsMessagesAndControlFrames) {
  // The close payload is written as two literals because 'b' is a hex digit and would otherwise be
  // read as part of the \xe8 escape. Its first two bytes become the code 1000, and only "bye" is
  // left as the payload.
  EXPECT_EQ(read_all(text("42[\"x\"]") + binary(std::string("\x00\x01", 2)) + client_frame(0x89, "p") +
                     client_frame(0x8a, "") +
                     client_frame(0x88,
                                  "\x03\xe8"
                                  "bye")),
            (std::vector<Seen>{{Kind::message, "42[\"x\"]"},
                               {Kind::message, std::string("\x00\x01", 2), true},
                               {Kind::ping, "p"},
                               {Kind::pong, ""},
                               {Kind::close, "bye", false, 1000}}));
  EXPECT_EQ(read_all(client_frame(0x88, "")), (std::vector<Seen>{{Kind::close, "", false, close_no_status}}));
}

TEST(WsFrame, ReassemblesFragmentsAroundControlFrames) {
  // The ping comes out before the message although it was sent after the first fragment: a message
  // is reported only once its final fragment is in, here as "4" + "2[\"a\"" + "]". The closing "3"
  // shows that the reader is ready for a new message afterwards.
  EXPECT_EQ(read_all(text("4", false) + client_frame(0x89, "") + continuation("2[\"a\"", false) +
                     continuation("]", true) + text("3")),
            (std::vector<Seen>{{Kind::ping, ""}, {Kind::message, "42[\"a\"]"}, {Kind::message, "3"}}));
}

TEST(WsFrame, WaitsForWholeFramesFedByteByByte) {
  const std::string big(70000, 'z');  // 64-bit length, larger than the read buffer
  const std::string bytes = text("2probe") + text(big);
  Reader r(100000, 4096);
  std::vector<Seen> seen;
  // Every cut inside a header, mask or payload occurs once, and each must give need_more rather
  // than an error or a partial message.
  for (char b : bytes) {
    r.feed(std::string_view(&b, 1));
    auto got = events(r);
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(seen, (std::vector<Seen>{{Kind::message, "2probe"}, {Kind::message, big}}));
  // The buffer that grew for the large frame shrinks back once it is consumed.
  r.prepare();
  EXPECT_EQ(r.buffer_size(), 4096u);
}

TEST(WsFrame, ProtocolViolationsAreErrorsWithTheirCloseCode) {
  // Several cases sit right at a boundary: 0x03e7 is 999, one below the lowest close code, and 60
  // + 41 bytes is one over the limit of 100. The fragmented text is bad only once joined, since
  // 0xc3 needs a continuation byte and '(' is none.
  const struct {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  } cases[] = {
      {"unmasked frame", client_frame(0x81, "3", false), close_protocol_error},
      {"reserved bit", client_frame(0xc1, "3"), close_protocol_error},
      {"unknown data opcode", client_frame(0x83, "3"), close_protocol_error},
      {"unknown control opcode", client_frame(0x8b, ""), close_protocol_error},
      {"fragmented control frame", client_frame(0x09, ""), close_protocol_error},
      {"control frame over 125 bytes", client_frame(0x89, std::string(126, 'p')), close_protocol_error},
      {"continuation without a start", continuation("x", true), close_protocol_error},
      {"new message inside a fragmented one", text("a", false) + text("b"), close_protocol_error},
      {"close with a one-byte payload", client_frame(0x88, "\x03"), close_protocol_error},
      {"close with an invalid code", client_frame(0x88, "\x03\xe7"), close_protocol_error},
      {"text that is not UTF-8", text("4\xff"), close_invalid_data},
      {"fragmented text that is not UTF-8", text("4\xc3", false) + continuation("(", true), close_invalid_data},
      {"message over the limit", text(std::string(101, 'a')), close_too_big},
      {"fragments over the limit", text(std::string(60, 'a'), false) + continuation(std::string(41, 'a'), true),
       close_too_big},
  };
  for (const auto& c : cases) {
    // The 126-byte ping is also over this limit of 100, yet must be a protocol error: the control
    // frame rule wins over the size limit.
    auto seen = read_all(c.bytes, 100);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().kind, Kind::error) << c.name;
    EXPECT_EQ(seen.back().code, c.code) << c.name;
  }
  // At the limit is fine, and an error stays.
  EXPECT_EQ(read_all(text(std::string(100, 'a')), 100).size(), 1u);
  Reader r(100, 4096);
  // The second frame is valid, so a reader that skipped the bad one and went on would return a
  // message from the second next().
  r.feed(client_frame(0x81, "3", false) + text("3"));
  EXPECT_EQ(r.next().kind, Kind::error);
  EXPECT_EQ(r.next().kind, Kind::error);
}

// SHA-1 runs over the key followed by a fixed 36-character GUID and pads with at least 9 bytes to
// a multiple of 64. The RFC key gives 24 + 36 = 60 bytes, so the padding runs into a second block;
// 84 + 36 = 120 bytes runs into a third.
TEST(WsFrame, HandshakeAnswerAcceptsTheClientKey) {
  // The first is the example of RFC 6455; the others put the padding of the digest's input
  // in one block, across two and after a full block.
  const struct {
    std::string key;
    std::string accept;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
      {"x", "JVxkmtKFjDcI/Pm/AGPEKSN6wT8="},
      {std::string(84, 'A'), "waMVwUrJSO7F2DfquTlv2azmeqM="},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_key(c.key), c.accept) << c.key;

  EXPECT_EQ(handshake_response("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
