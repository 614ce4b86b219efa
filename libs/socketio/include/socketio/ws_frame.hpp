#pragma once
// WebSocket framing (RFC 6455), server side: pure functions and a message reader over bytes.
//
// The server completes the opening handshake with an answer of its own making (Beast's would
// name its version in a Server header) and then reads and writes frames itself, so that
// several queued packets go out in one socket write.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace socketio::ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xa,
};

inline constexpr std::uint16_t close_normal = 1000;
inline constexpr std::uint16_t close_protocol_error = 1002;
inline constexpr std::uint16_t close_no_status = 1005;  // a close frame without a code
inline constexpr std::uint16_t close_invalid_data = 1007;
inline constexpr std::uint16_t close_too_big = 1009;

// The header of an unmasked (server) frame with FIN set: 2, 4 or 10 bytes.
struct Header {
  std::array<std::uint8_t, 10> bytes{};
  std::uint8_t size = 0;

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};
Header server_header(Opcode op, std::uint64_t payload_size);

// A whole server control frame (payload at most 125 bytes, longer payloads are cut).
std::string control_frame(Opcode op, std::string_view payload = {});
// A close frame with a status code (none for close_no_status).
std::string close_frame(std::uint16_t code);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key: base64 of the SHA-1 of the
// key and the protocol's GUID.
std::string accept_key(std::string_view key);
// The whole 101 answer that completes the opening handshake for `key`.
std::string handshake_response(std::string_view key);

// Reassembles what a client sends from the bytes read off its connection: messages (text
// or binary, fragmented or not) up to `max_message` bytes, and control frames.
// Views in an Event stay valid until the next call of next(), prepare() or feed().
class Reader {
 public:
  enum class Kind : std::uint8_t {
    need_more,  // read more bytes (prepare, read, commit), then call next() again
    message,
    ping,
    pong,
    close,  // code: the client's status code, or close_no_status
    error,  // a protocol violation; code: the status to close with. Sticky.
  };
  struct Event {
    Kind kind = Kind::need_more;
    bool binary = false;
    std::string_view payload;
    std::uint16_t code = 0;
  };

  Reader(std::size_t max_message, std::size_t buffer_size);

  // Free space at the end of the unparsed input to read into.
  std::pair<char*, std::size_t> prepare();
  void commit(std::size_t n);
  // Appends bytes (received before the reader took over, or in tests).
  void feed(std::string_view bytes);

  Event next();

  // Size of the input buffer: the configured size unless a large frame is being read.
  std::size_t buffer_size() const { return buf_.size(); }

 private:
  Event fail(std::uint16_t code);
  void reserve_frame(std::size_t n);

  const std::size_t max_message_;
  const std::size_t buffer_size_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // unparsed input is buf_[begin_, end_)
  std::size_t end_ = 0;
  std::string msg_;  // a fragmented message being assembled
  bool in_message_ = false;
  bool msg_binary_ = false;
  bool msg_done_ = false;  // msg_ was handed out and is cleared on the next call
  std::uint16_t error_ = 0;
};

}  // namespace socketio::ws
