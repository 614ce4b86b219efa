#pragma once
// The server side of the live channel: one Session per Engine.IO client, entered in the
// State that all sessions share (state.hpp).
//
// Threading: each Session has a strand; its protocol state, timers and transports are only
// touched on it. Its outgoing queue has a mutex of its own, so that a broadcast can queue
// to every client directly from whatever thread it runs on.

#include "http/handler.hpp"
#include "socketio/session_machine.hpp"
#include "socketio/socketio.hpp"

#include "state.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace socketio::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// An encoded Engine.IO text packet, shared by every queue it is in.
using Frame = std::shared_ptr<const std::string>;

// The answer to a polling request, turned into an HTTP response by the caller.
struct PollAnswer {
  unsigned status = 200;
  std::string body;
  bool json = false;  // an error body (application/json); else Engine.IO text or "ok"
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // The session's strand runs on `executor`: that of the request that opened it.
  Session(std::shared_ptr<State> state, std::string sid, bool websocket, const asio::any_io_executor& executor);
  ~Session();

  const std::string& sid() const { return sid_; }
  const Strand& strand() const { return strand_; }

  // Any thread. Queues a packet; a full queue ends the session.
  void push(Frame f);
  // Any thread. Queues a packet like push() but leaves the waking to the caller: true
  // when the writer is parked and wake() must follow.
  bool queue(Frame f);
  // Any thread but inside another session's strand. Runs the writer at once on this
  // thread when the strand is free, else queues it there.
  void wake();
  // Any thread. Ends the session.
  void close(CloseReason reason);

  // A WebSocket connection taken over from the HTTP server: its socket (on this session's
  // strand), the upgrade request, and bytes already read past the request.
  struct Takeover {
    tcp::socket socket;
    http::Request request;
    std::string leftover;
    std::shared_ptr<void> slot;  // the connection's place under the server's connection cap
  };

  // Strand only (run through co_spawn / post on strand()).
  asio::awaitable<std::string> start_polling();  // the open packet, the handshake's answer
  void start_websocket(Takeover t);
  void attach_probe(Takeover t);
  asio::awaitable<PollAnswer> poll();
  asio::awaitable<PollAnswer> post(std::vector<eio::Packet> packets);

 private:
  struct Conn;
  struct Batch;
  using ConnPtr = std::shared_ptr<Conn>;

  void finish(CloseReason reason);
  void finish(CloseReason reason, std::optional<std::uint16_t> ws_code);
  void linger();
  void apply(Step s);
  void arm_timer();
  void on_timer();
  void pump();
  void flush_control(const ConnPtr& c);
  bool send(const ConnPtr& c, std::unique_ptr<Batch> b);
  void after_write(const ConnPtr& c, error_code ec);
  void read(const ConnPtr& c);
  void on_read(const ConnPtr& c, error_code ec, std::size_t n);
  bool drain(const ConnPtr& c);
  void accept(const ConnPtr& c, std::string_view key);
  void on_open(const ConnPtr& c);
  void drop_probe();
  void close_conn(ConnPtr c, std::optional<std::uint16_t> ws_code);
  void wake_poll();
  std::vector<Frame> take_frames();
  ConnPtr make_conn(Takeover& t);

  const std::shared_ptr<State> state_;
  const std::string sid_;
  Strand strand_;

  // Guarded by mu_.
  std::mutex mu_;
  std::deque<Frame> queue_;
  bool closed_ = false;  // no more packets are taken
  bool idle_ = false;    // the consumer (writer or waiting poll) is parked: wake it on push

  // Strand only.
  SessionMachine machine_;
  asio::steady_timer timer_;
  SessionMachine::TimePoint armed_{};
  bool finished_ = false;
  ConnPtr ws_;                                       // the active WebSocket, if the session runs on one
  ConnPtr probe_;                                    // the WebSocket a polling session is upgrading to
  std::unique_ptr<asio::steady_timer> poll_signal_;  // a waiting poll sleeps on it
  bool poll_waiting_ = false;

 public:
  // Position in State's member list; guarded by State's mutex.
  std::size_t member_index = static_cast<std::size_t>(-1);
  // Counted among State's unjoined sessions; guarded by State's mutex.
  bool unjoined = false;
};

}  // namespace socketio::detail
