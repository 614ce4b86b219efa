#include "session.hpp"

#include "socketio/ws_frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <iterator>
#include <utility>

namespace socketio::detail {

namespace {

using Clock = SessionMachine::Clock;

// Bounds the sending of a close frame and the wait for the client's answer to it, so that a
// peer that stops answering cannot keep a connection open.
constexpr auto ws_close_timeout = std::chrono::seconds(5);

// One socket write carries at most this much of a client's queue (31 frames and a control
// frame fill the 64 buffers one gathered write takes).
constexpr std::size_t max_batch_frames = 31;
constexpr std::size_t max_batch_bytes = 64 * 1024;

}  // namespace

struct Session::Conn {
  Conn(tcp::socket s, std::shared_ptr<void> slot, const Settings& settings)
      : socket(std::move(s)), slot(std::move(slot)), reader(settings.max_payload, settings.ws_read_buffer) {}

  tcp::socket socket;
  std::shared_ptr<void> slot;  // held as long as the socket, so the connection counts against the cap
  ws::Reader reader;
  std::string pong;  // payload of the last ping not answered yet
  bool pong_due = false;
  bool open = false;  // the answer that completes the opening handshake went out
  bool writing = false;
  bool closing = false;  // the connection is being shut: nothing more is sent or read
};

// One socket write: a control frame and/or queued packets, each with its frame header.
struct Session::Batch {
  std::string control;
  std::vector<Frame> frames;
  std::vector<ws::Header> headers;
  std::vector<asio::const_buffer> buffers;
};

namespace {

void shut(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

std::string_view ws_key(const http::Request& r) { return r[beast::http::field::sec_websocket_key]; }

// A WebSocket that no session takes (its session upgraded already, is upgrading or ended):
// its handshake is completed and a close frame follows at once, so that the client sees a
// closed WebSocket instead of a connection dropped mid-handshake. What the client sends is
// dropped until it closes too, or until the close timeout.
asio::awaitable<void> turn_away(std::shared_ptr<tcp::socket> socket, [[maybe_unused]] std::shared_ptr<void> slot,
                                std::string out) {
  asio::steady_timer deadline(socket->get_executor(), ws_close_timeout);
  deadline.async_wait([socket](error_code ec) {
    if (!ec) shut(*socket);
  });
  error_code ec;
  co_await asio::async_write(*socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) socket->shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 512> sink;
  while (!ec) co_await socket->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  shut(*socket);
}

}  // namespace

Session::Session(std::shared_ptr<State> state, std::string sid, bool websocket, const asio::any_io_executor& executor)
    : state_(std::move(state)),
      sid_(std::move(sid)),
      strand_(asio::make_strand(executor)),
      machine_(state_->settings, sid_, websocket, Clock::now()),
      timer_(strand_) {
  ++state_->alive;
}

Session::~Session() { --state_->alive; }

void Session::push(Frame f) {
  if (queue(std::move(f))) asio::post(strand_, [self = shared_from_this()] { self->pump(); });
}

bool Session::queue(Frame f) {
  bool wake = false;
  bool overflow = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (queue_.size() >= state_->settings.max_buffered_packets) {
      // The client does not keep up: it is dropped rather than holding anyone back.
      closed_ = true;
      overflow = true;
    } else {
      queue_.push_back(std::move(f));
      wake = std::exchange(idle_, false);
    }
  }
  if (overflow) close(CloseReason::queue_full);
  return wake;
}

void Session::wake() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->pump(); });
}

void Session::close(CloseReason reason) {
  asio::post(strand_, [self = shared_from_this(), reason] { self->finish(reason); });
}

asio::awaitable<std::string> Session::start_polling() {
  arm_timer();
  co_return machine_.open_packet();
}

Session::ConnPtr Session::make_conn(Takeover& t) {
  auto c = std::make_shared<Conn>(std::move(t.socket), std::move(t.slot), state_->settings);
  c->reader.feed(t.leftover);
  return c;
}

void Session::start_websocket(Takeover t) {
  ws_ = make_conn(t);
  push(std::make_shared<const std::string>(machine_.open_packet()));
  arm_timer();
  accept(ws_, ws_key(t.request));
}

void Session::attach_probe(Takeover t) {
  if (finished_ || !machine_.begin_upgrade(Clock::now())) {
    auto socket = std::make_shared<tcp::socket>(std::move(t.socket));
    const auto ex = socket->get_executor();
    asio::co_spawn(ex,
                   turn_away(std::move(socket), std::move(t.slot),
                             ws::handshake_response(ws_key(t.request)) + ws::close_frame(ws::close_no_status)),
                   asio::detached);
    return;
  }
  probe_ = make_conn(t);
  arm_timer();
  accept(probe_, ws_key(t.request));
}

// The request was checked before the take-over; the answer that completes the handshake goes
// out ahead of any frame, and frames are read once it is out.
void Session::accept(const ConnPtr& c, std::string_view key) {
  // Writes are tried at once and only wait when the socket's buffer is full.
  error_code nb;
  c->socket.non_blocking(true, nb);
  auto b = std::make_unique<Batch>();
  b->control = ws::handshake_response(key);
  if (send(c, std::move(b))) on_open(c);
}

void Session::on_open(const ConnPtr& c) {
  c->open = true;
  // Frames that came with the take-over are handled before the first read.
  if (!drain(c)) return;
  read(c);
  pump();
}

void Session::read(const ConnPtr& c) {
  auto [data, size] = c->reader.prepare();
  c->socket.async_read_some(asio::buffer(data, size),
                            [self = shared_from_this(), c](error_code ec, std::size_t n) { self->on_read(c, ec, n); });
}

void Session::on_read(const ConnPtr& c, error_code ec, std::size_t n) {
  if (finished_ || c->closing) return;
  const bool active = c == ws_;
  if (!active && c != probe_) return;  // dropped meanwhile
  if (ec) {
    if (active) {
      finish(ec == asio::error::eof ? CloseReason::client_close : CloseReason::transport_error, std::nullopt);
    } else {
      drop_probe();
    }
    return;
  }
  c->reader.commit(n);
  if (drain(c)) read(c);
}

// Handles every complete frame read so far; false when the connection or the session ended.
bool Session::drain(const ConnPtr& c) {
  for (;;) {
    const ws::Reader::Event e = c->reader.next();
    const bool active = c == ws_;
    switch (e.kind) {
      case ws::Reader::Kind::need_more: return true;
      case ws::Reader::Kind::pong: break;
      case ws::Reader::Kind::ping:
        c->pong.assign(e.payload);
        c->pong_due = true;
        flush_control(c);
        break;
      case ws::Reader::Kind::close:
      case ws::Reader::Kind::error:
        // A close is answered with the client's code; a protocol error with its own.
        if (active) {
          finish(e.kind == ws::Reader::Kind::close ? CloseReason::client_close : CloseReason::transport_error, e.code);
        } else {
          drop_probe();
        }
        return false;
      case ws::Reader::Kind::message: {
        std::optional<eio::Packet> p;
        if (e.binary) {
          p = eio::Packet{eio::PacketType::message, std::string(e.payload), true};
        } else {
          p = eio::parse_packet(e.payload);
        }
        if (!p) {
          if (active) {
            finish(CloseReason::parse_error);
          } else {
            drop_probe();
          }
          return false;
        }
        apply(machine_.on_packet(*p, active ? Channel::active : Channel::probe, Clock::now()));
        arm_timer();
        if (finished_ || (c != ws_ && c != probe_)) return false;
        break;
      }
    }
  }
}

void Session::apply(Step s) {
  if (!s.reply.empty()) {
    auto f = std::make_shared<const std::string>(std::move(s.reply));
    if (s.reply_to == Channel::active) {
      push(std::move(f));
    } else if (probe_ && probe_->open && !probe_->writing) {
      auto b = std::make_unique<Batch>();
      b->frames.push_back(std::move(f));
      send(probe_, std::move(b));
    }
  }
  if (s.drop_probe) drop_probe();
  if (s.upgraded) ws_ = std::exchange(probe_, nullptr);
  if (s.flush_poll || s.upgraded) wake_poll();
  if (s.joined) {
    state_->join(shared_from_this());
    if (state_->on_connect) {
      asio::post(state_->executor, [state = state_, socket = Socket{machine_.socket_id()}]() mutable {
        state->on_connect(std::move(socket));
      });
    }
  }
  if (s.left) state_->leave(*this);
  if (s.close || (s.close_after_poll && poll_waiting_)) {
    finish(machine_.close_reason());
  } else if (s.close_after_poll) {
    linger();
  } else {
    pump();
  }
}

void Session::arm_timer() {
  if (finished_) return;
  const auto d = machine_.deadline();
  if (d == armed_) return;
  armed_ = d;
  timer_.expires_at(d);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->on_timer();
  });
}

void Session::on_timer() {
  armed_ = {};
  if (finished_) return;
  apply(machine_.on_timer(Clock::now()));
  arm_timer();
}

void Session::pump() {
  if (finished_) return;
  if (!ws_) {
    wake_poll();
    return;
  }
  const ConnPtr c = ws_;
  while (c->open && !c->writing && !c->closing) {
    auto b = std::make_unique<Batch>();
    if (c->pong_due) {
      b->control = ws::control_frame(ws::Opcode::pong, c->pong);
      c->pong_due = false;
      std::string().swap(c->pong);
    }
    {
      std::lock_guard lk(mu_);
      std::size_t bytes = 0;
      while (!queue_.empty() && b->frames.size() < max_batch_frames && bytes < max_batch_bytes) {
        bytes += queue_.front()->size();
        b->frames.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (b->frames.empty() && b->control.empty()) {
        idle_ = true;
        return;
      }
    }
    if (!send(c, std::move(b))) return;
  }
}

// Answers a ping on a connection that is not the active one.
void Session::flush_control(const ConnPtr& c) {
  if (c == ws_) return pump();
  if (!c->open || c->writing || c->closing || !c->pong_due) return;
  auto b = std::make_unique<Batch>();
  b->control = ws::control_frame(ws::Opcode::pong, c->pong);
  c->pong_due = false;
  send(c, std::move(b));
}

// Writes a batch: at once as far as the socket takes it, the rest asynchronously. True when
// all of it went out now.
bool Session::send(const ConnPtr& c, std::unique_ptr<Batch> b) {
  b->headers.reserve(b->frames.size());
  b->buffers.reserve(1 + 2 * b->frames.size());
  if (!b->control.empty()) b->buffers.push_back(asio::buffer(b->control));
  std::size_t total = b->control.size();
  for (const Frame& f : b->frames) {
    b->headers.push_back(ws::server_header(ws::Opcode::text, f->size()));
    b->buffers.push_back(asio::buffer(b->headers.back().bytes.data(), b->headers.back().size));
    b->buffers.push_back(asio::buffer(*f));
    total += b->headers.back().size + f->size();
  }
  error_code ec;
  const std::size_t n = c->socket.write_some(b->buffers, ec);
  if (ec && ec != asio::error::would_block) {
    after_write(c, ec);
    return false;
  }
  if (!ec && n == total) {
    if (c->closing) shut(c->socket);  // that was the close frame
    return true;
  }
  // The socket's buffer is full: the rest goes when the client reads.
  std::size_t skip = ec ? 0 : n;
  auto it = b->buffers.begin();
  while (skip > 0 && skip >= it->size()) skip -= (it++)->size();
  b->buffers.erase(b->buffers.begin(), it);
  if (skip > 0) b->buffers.front() += skip;
  c->writing = true;
  const auto& rest = b->buffers;
  asio::async_write(c->socket, rest, [self = shared_from_this(), c, b = std::move(b)](error_code ec, std::size_t) {
    c->writing = false;
    self->after_write(c, ec);
  });
  return false;
}

void Session::after_write(const ConnPtr& c, error_code ec) {
  if (c->closing) {
    // The close frame (or the last packets before the session ended) went out.
    shut(c->socket);
    return;
  }
  if (finished_) return;
  if (ec) {
    if (c == ws_) {
      finish(CloseReason::transport_error, std::nullopt);
    } else if (c == probe_) {
      drop_probe();
    }
    return;
  }
  if (c != ws_ && c != probe_) return;
  if (!c->open) {
    on_open(c);
  } else if (c == ws_) {
    pump();
  } else {
    flush_control(c);
  }
}

void Session::wake_poll() {
  if (poll_waiting_ && poll_signal_) poll_signal_->cancel();
}

std::vector<Frame> Session::take_frames() {
  std::lock_guard lk(mu_);
  std::vector<Frame> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  if (out.empty()) idle_ = true;
  return out;
}

asio::awaitable<PollAnswer> Session::poll() {
  if (finished_) co_return PollAnswer{400, eio::error_body(eio::Error::unknown_sid), true};
  if (machine_.last_poll_owed()) {
    // The client closed the session before this poll came: the poll ends it.
    PollAnswer last{200, machine_.last_poll_answer(), false};
    finish(machine_.close_reason());
    co_return last;
  }
  if (machine_.websocket()) co_return PollAnswer{400, eio::error_body(eio::Error::bad_request), true};
  if (poll_waiting_) {
    // A second poll while one waits breaks the protocol: the session ends.
    finish(CloseReason::transport_error);
    co_return PollAnswer{400, {}, false};
  }
  if (!poll_signal_) poll_signal_ = std::make_unique<asio::steady_timer>(strand_);
  poll_waiting_ = true;
  PollAnswer answer;
  for (;;) {
    if (finished_) {
      answer.body = machine_.last_poll_answer();
      break;
    }
    if (machine_.websocket()) {
      answer.body = eio::encode(eio::PacketType::noop);
      break;
    }
    auto frames = take_frames();
    if (!frames.empty()) {
      answer.body = eio::join_payload(frames, [](const Frame& f) -> std::string_view { return *f; });
      break;
    }
    if (machine_.probed()) {
      // The client is switching to WebSocket and waits for this poll to end.
      answer.body = eio::encode(eio::PacketType::noop);
      break;
    }
    poll_signal_->expires_at(SessionMachine::TimePoint::max());
    error_code ec;
    co_await poll_signal_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  poll_waiting_ = false;
  {
    std::lock_guard lk(mu_);
    idle_ = false;
  }
  co_return answer;
}

asio::awaitable<PollAnswer> Session::post(std::vector<eio::Packet> packets) {
  // A session that only waits for its last poll takes no more packets.
  if (finished_ || machine_.last_poll_owed()) {
    co_return PollAnswer{400, eio::error_body(eio::Error::unknown_sid), true};
  }
  if (machine_.websocket()) co_return PollAnswer{400, eio::error_body(eio::Error::bad_request), true};
  for (const auto& p : packets) {
    if (finished_) break;
    apply(machine_.on_packet(p, Channel::active, Clock::now()));
  }
  arm_timer();
  co_return PollAnswer{200, "ok", false};
}

void Session::drop_probe() {
  if (!probe_) return;
  machine_.probe_closed();
  close_conn(std::exchange(probe_, nullptr), std::nullopt);
  arm_timer();
}

// Shuts a connection: after a close frame with `ws_code` when one can be sent now, else at once.
void Session::close_conn(ConnPtr c, std::optional<std::uint16_t> ws_code) {
  if (!c || c->closing) return;
  c->closing = true;
  if (!ws_code || !c->open || c->writing) {
    shut(c->socket);
    return;
  }
  auto b = std::make_unique<Batch>();
  b->control = ws::close_frame(*ws_code);
  if (send(c, std::move(b))) return;
  // A peer that does not take the close frame is cut off after a while.
  timer_.expires_after(ws_close_timeout);
  timer_.async_wait([c](error_code ec) {
    if (!ec) shut(c->socket);
  });
}

// The session is over but keeps its place in the table for the poll it owes the client (see
// Step::close_after_poll): nothing more is queued, and the timer ends it if no poll comes.
void Session::linger() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle_ = false;
    std::deque<Frame>().swap(queue_);
  }
  arm_timer();
}

void Session::finish(CloseReason reason) {
  // Closes the server decides on end with a close frame; a client that stalled or broke its
  // transport gets none.
  const bool graceful = reason != CloseReason::queue_full && reason != CloseReason::transport_error &&
                        reason != CloseReason::client_close;
  finish(reason, graceful ? std::optional<std::uint16_t>(ws::close_normal) : std::nullopt);
}

void Session::finish(CloseReason reason, std::optional<std::uint16_t> ws_code) {
  if (finished_) return;
  finished_ = true;
  machine_.close(reason);
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle_ = false;
    std::deque<Frame>().swap(queue_);
  }
  state_->remove(*this);
  timer_.cancel();
  if (poll_signal_) poll_signal_->cancel();
  close_conn(std::exchange(probe_, nullptr), std::nullopt);
  close_conn(std::exchange(ws_, nullptr), ws_code);
}

}  // namespace socketio::detail
