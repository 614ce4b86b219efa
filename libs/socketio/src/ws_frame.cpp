/*
 * Speaks the server side of the WebSocket wire format: it computes the handshake answer, writes
 * unmasked headers and control frames, and turns received bytes into events. Bytes enter the
 * Reader through prepare() and commit(), or through feed(), and next() is then called until it
 * returns a default Event, which means that more bytes are needed. Payloads are views into the
 * Reader's own buffers, so they must be used before the Reader is called again.
 */
#include "socketio/ws_frame.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace socketio::ws {

namespace {

std::array<std::uint8_t, 20> sha1(std::string_view in) {
  std::uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::string msg(in);
  // Pads with 0x80, zeros and the 64-bit length to whole blocks of 64 bytes. A 24-character key
  // plus the 36-character suffix is 60 bytes, which grows to 120 and then, with the length, to
  // 128: two blocks.
  msg.push_back('\x80');
  while (msg.size() % 64 != 56) msg.push_back('\0');
  const std::uint64_t bits = static_cast<std::uint64_t>(in.size()) * 8;
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(bits >> (8 * i)));

  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned char, because a negative char would spread its sign over the whole word.
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + 4 * i);
      w[i] = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  // Writes each word with its high byte first: byte 5 is h[1] shifted right by 16.
  for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::string base64_encode(const std::uint8_t* p, std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | (i + 1 < n ? std::uint32_t{p[i + 1]} << 8 : 0) |
                            (i + 2 < n ? std::uint32_t{p[i + 2]} : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    // A missing byte becomes "=". The 20 bytes of a digest end in a group of two, giving 28
    // characters with one "=".
    out.push_back(i + 1 < n ? alphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? alphabet[v & 63] : '=');
  }
  return out;
}

}  // namespace

std::string accept_key(std::string_view key) {
  std::string text(key);
  // The fixed suffix that RFC 6455 appends to the client's key.
  text.append("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  const auto digest = sha1(text);
  return base64_encode(digest.data(), digest.size());
}

std::string handshake_response(std::string_view key) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(accept_key(key));
  out.append("\r\n\r\n");
  return out;
}

Header server_header(Opcode op, std::uint64_t n) {
  Header h;
  // 0x80 marks the frame as final, so each message goes out as one frame. The mask bit of the
  // second byte stays clear, as servers must not mask.
  h.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (n < 126) {
    h.bytes[1] = static_cast<std::uint8_t>(n);
    h.size = 2;
  } else if (n < 65536) {
    // The length follows in two bytes, high byte first: 300 is written as 126, 1, 44.
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<std::uint8_t>(n >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(n);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    h.size = 10;
  }
  return h;
}

std::string control_frame(Opcode op, std::string_view payload) {
  // Control frames may carry at most 125 bytes; a longer payload is cut, not refused.
  payload = payload.substr(0, 125);
  std::string out(server_header(op, payload.size()).view());
  out.append(payload);
  return out;
}

std::string close_frame(std::uint16_t code) {
  if (code == close_no_status) return control_frame(Opcode::close);
  // The code goes out high byte first: 1000 becomes 0x03 0xe8.
  const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return control_frame(Opcode::close, std::string_view(status, 2));
}

Reader::Reader(std::size_t max_message, std::size_t buffer_size)
    : max_message_(max_message), buffer_size_(buffer_size), buf_(buffer_size) {}

// Returns the free space behind the unread bytes. It may move, shrink or grow the buffer to get
// it, which ends the life of views from next().
std::pair<char*, std::size_t> Reader::prepare() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A large frame grew the buffer: give the memory back.
    if (buf_.size() > buffer_size_) std::vector<char>(buffer_size_).swap(buf_);
  } else if (end_ == buf_.size() && begin_ > 0) {
    // Unread bytes are moved to the front only once the tail is full, which saves a copy on most
    // calls.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() + buffer_size_);
  return {buf_.data() + end_, buf_.size() - end_};
}

// n must not exceed the room that the last prepare() returned.
void Reader::commit(std::size_t n) { end_ += n; }

void Reader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto [p, room] = prepare();
    const std::size_t n = std::min(room, bytes.size());
    std::memcpy(p, bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

Reader::Event Reader::fail(std::uint16_t code) {
  // The error is kept, so later next() calls repeat it instead of reading on in a broken stream.
  error_ = code;
  return Event{Kind::error, false, {}, code};
}

void Reader::reserve_frame(std::size_t n) {
  // Room for the whole frame from begin_ on, so that its payload can be unmasked in place.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() < n) buf_.resize(n);
}

Reader::Event Reader::next() {
  if (error_ != 0) return Event{Kind::error, false, {}, error_};
  // The previous call returned a view of msg_, so its memory could not be released until now.
  if (msg_done_) {
    msg_done_ = false;
    std::string().swap(msg_);
  }
  for (;;) {
    const std::size_t avail = end_ - begin_;
    if (avail < 2) return {};
    const auto* b = reinterpret_cast<const std::uint8_t*>(buf_.data() + begin_);
    const bool fin = (b[0] & 0x80) != 0;
    const auto op = static_cast<Opcode>(b[0] & 0x0f);
    if ((b[0] & 0x70) != 0) return fail(close_protocol_error);  // no extension was negotiated
    if ((b[1] & 0x80) == 0) return fail(close_protocol_error);  // clients must mask
    const std::uint8_t len7 = b[1] & 0x7f;
    // Two fixed bytes, the longer length if there is one, and the 4-byte mask: 6, 8 or 14 bytes.
    const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
    if (avail < header) return {};
    std::uint64_t len = len7;
    if (len7 == 126) {
      len = (std::uint64_t{b[2]} << 8) | b[3];
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    }
    const bool control = (static_cast<std::uint8_t>(op) & 0x08) != 0;
    if (control) {
      if (op != Opcode::close && op != Opcode::ping && op != Opcode::pong) return fail(close_protocol_error);
      // Control frames may arrive between the fragments of a message, so they must be whole and
      // leave the message state alone.
      if (!fin || len > 125) return fail(close_protocol_error);
    } else {
      if (op != Opcode::continuation && op != Opcode::text && op != Opcode::binary) {
        return fail(close_protocol_error);
      }
      // A continuation needs an open message, and a new text or binary frame needs that none is
      // open.
      if ((op == Opcode::continuation) != in_message_) return fail(close_protocol_error);
      const std::size_t so_far = in_message_ ? msg_.size() : 0;
      // len is tested alone first, since a huge 64-bit value could wrap the sum. This also comes
      // before reserve_frame(), so a claimed length cannot grow the buffer past the limit plus a
      // header.
      if (len > max_message_ || so_far + len > max_message_) return fail(close_too_big);
    }
    const std::size_t frame = header + static_cast<std::size_t>(len);
    if (avail < frame) {
      reserve_frame(frame);
      return {};
    }

    std::uint8_t mask[4];
    std::memcpy(mask, b + header - 4, 4);
    char* payload = buf_.data() + begin_ + header;
    // Done only when the whole frame is there: unmasking in place twice would bring the masked
    // bytes back.
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    const std::string_view data(payload, static_cast<std::size_t>(len));
    begin_ += frame;

    switch (op) {
      case Opcode::ping: return Event{Kind::ping, false, data, 0};
      case Opcode::pong: return Event{Kind::pong, false, data, 0};
      case Opcode::close: {
        if (data.empty()) return Event{Kind::close, false, {}, close_no_status};
        // A status code takes two bytes. The size test must come first, because substr(2) throws
        // on a single byte.
        if (data.size() == 1 || !base::valid_utf8(data.substr(2))) return fail(close_protocol_error);
        const auto code =
            static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[0]) << 8) | static_cast<std::uint8_t>(data[1]));
        const bool valid =
            (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
        if (!valid) return fail(close_protocol_error);
        return Event{Kind::close, false, data.substr(2), code};
      }
      case Opcode::text:
      case Opcode::binary:
        if (fin) {
          if (op == Opcode::text && !base::valid_utf8(data)) return fail(close_invalid_data);
          return Event{Kind::message, op == Opcode::binary, data, 0};
        }
        in_message_ = true;
        msg_binary_ = op == Opcode::binary;
        // Fragments are copied, as the read buffer may move between them. UTF-8 is checked on the
        // joined text only, because a character may be split across two frames.
        msg_.assign(data);
        continue;
      case Opcode::continuation:
        msg_.append(data);
        if (!fin) continue;
        in_message_ = false;
        msg_done_ = true;
        if (!msg_binary_ && !base::valid_utf8(msg_)) return fail(close_invalid_data);
        return Event{Kind::message, msg_binary_, msg_, 0};
    }
  }
}

}  // namespace socketio::ws
