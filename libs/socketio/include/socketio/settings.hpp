#pragma once

#include <chrono>
#include <cstddef>

namespace socketio {

// Server settings. The defaults are the production values; tests shorten the intervals.
struct Settings {
  std::chrono::milliseconds ping_interval{25000};    // server ping every interval...
  std::chrono::milliseconds ping_timeout{20000};     // ...answered by a pong within this time
  std::size_t max_payload = 100000;                  // largest packet / polling body a client may send
  std::size_t max_buffered_packets = 128;            // outgoing queue per client
  std::size_t ws_read_buffer = 4096;                 // WebSocket read buffer per client
  std::chrono::milliseconds ack_timeout{5000};       // wait for an acknowledgement the server asks for
  std::chrono::milliseconds connect_timeout{45000};  // a client must join a namespace within this
  std::chrono::milliseconds upgrade_timeout{10000};  // a started transport upgrade must finish within this
  // Sessions that have not joined a namespace yet; past it a handshake is refused with 503.
  std::size_t max_unjoined_sessions = 10000;
};

}  // namespace socketio
