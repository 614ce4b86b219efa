#include "session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <iterator>
#include <utility>

namespace socketio::detail {

namespace {

using Clock = SessionMachine::Clock;

constexpr std::size_t no_index = static_cast<std::size_t>(-1);

// Bounds the WebSocket opening and closing handshakes, so that a peer that stops answering
// cannot keep a connection open.
constexpr auto ws_handshake_timeout = std::chrono::seconds(5);

}  // namespace

// ---- State ----

State::State(asio::any_io_executor ex, Settings s, ConnectHandler h)
    : executor(std::move(ex)), settings(std::move(s)), on_connect(std::move(h)) {}

void State::add(const SessionPtr& s) {
    std::lock_guard lk(mu_);
    sessions_.emplace(s->sid(), s);
}

SessionPtr State::find(std::string_view sid) {
    std::lock_guard lk(mu_);
    const auto it = sessions_.find(sid);
    return it == sessions_.end() ? nullptr : it->second;
}

namespace {

void drop_member(std::vector<SessionPtr>& members, Session& s) {
    const std::size_t i = s.member_index;
    if (i == no_index) return;
    members[i] = std::move(members.back());
    members[i]->member_index = i;
    members.pop_back();
    s.member_index = no_index;
}

}  // namespace

void State::remove(Session& s) {
    std::lock_guard lk(mu_);
    const auto it = sessions_.find(s.sid());
    if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
    if (s.member_index != no_index) {
        drop_member(members_, s);
        snapshot_.reset();
    }
}

void State::join(const SessionPtr& s) {
    std::lock_guard lk(mu_);
    if (s->member_index != no_index) return;
    s->member_index = members_.size();
    members_.push_back(s);
    snapshot_.reset();
}

void State::leave(Session& s) {
    std::lock_guard lk(mu_);
    if (s.member_index == no_index) return;
    drop_member(members_, s);
    snapshot_.reset();
}

std::shared_ptr<const std::vector<SessionPtr>> State::members() {
    std::lock_guard lk(mu_);
    if (!snapshot_) snapshot_ = std::make_shared<const std::vector<SessionPtr>>(members_);
    return snapshot_;
}

std::size_t State::member_count() {
    std::lock_guard lk(mu_);
    return members_.size();
}

std::vector<SessionPtr> State::take_all() {
    std::lock_guard lk(mu_);
    std::vector<SessionPtr> all;
    all.reserve(sessions_.size());
    for (auto& [sid, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
    for (auto& m : members_) m->member_index = no_index;
    members_.clear();
    snapshot_.reset();
    return all;
}

// ---- Session ----

struct Session::Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}

    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    Frame sending;  // the packet being written, kept alive until the write completes
    bool open = false;  // the opening handshake completed
    bool writing = false;
};

Session::Session(std::shared_ptr<State> state, std::string sid, bool websocket)
    : state_(std::move(state)),
      sid_(std::move(sid)),
      strand_(asio::make_strand(state_->executor)),
      machine_(state_->settings, sid_, websocket, Clock::now()),
      timer_(strand_) {}

Session::~Session() = default;

void Session::push(Frame f) {
    bool wake = false;
    bool overflow = false;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        if (queue_.size() >= state_->settings.max_buffered_packets) {
            // The client does not keep up: it is dropped rather than holding anyone back.
            closed_ = true;
            overflow = true;
        } else {
            queue_.push_back(std::move(f));
            wake = std::exchange(idle_, false);
        }
    }
    if (overflow) {
        close(CloseReason::queue_full);
    } else if (wake) {
        asio::post(strand_, [self = shared_from_this()] { self->pump(); });
    }
}

void Session::close(CloseReason reason) {
    asio::post(strand_, [self = shared_from_this(), reason] { self->finish(reason); });
}

asio::awaitable<std::string> Session::start_polling() {
    arm_timer();
    co_return machine_.open_packet();
}

void Session::start_websocket(tcp::socket socket, http::Request request) {
    ws_ = make_conn(std::move(socket));
    push(std::make_shared<const std::string>(machine_.open_packet()));
    arm_timer();
    accept(ws_, std::move(request), false);
}

void Session::attach_probe(tcp::socket socket, http::Request request) {
    if (finished_ || !machine_.begin_upgrade(Clock::now())) {
        error_code ec;
        socket.close(ec);
        return;
    }
    probe_ = make_conn(std::move(socket));
    arm_timer();
    accept(probe_, std::move(request), true);
}

Session::ConnPtr Session::make_conn(tcp::socket socket) {
    auto c = std::make_shared<Conn>(std::move(socket));
    c->ws.read_message_max(state_->settings.max_payload);
    c->ws.auto_fragment(false);
    c->ws.text(true);
    c->ws.set_option(websocket::stream_base::timeout{ws_handshake_timeout, websocket::stream_base::none(), false});
    c->in.reserve(state_->settings.ws_read_buffer);
    return c;
}

void Session::accept(ConnPtr c, http::Request request, bool probe) {
    c->ws.async_accept(request, [self = shared_from_this(), c, probe](error_code ec) {
        if (self->finished_ || (c != self->ws_ && c != self->probe_)) return;
        if (ec) {
            if (probe) {
                self->drop_probe();
            } else {
                self->finish(CloseReason::transport_error);
            }
            return;
        }
        c->open = true;
        self->read(c);
        self->pump();
    });
}

void Session::read(const ConnPtr& c) {
    c->ws.async_read(c->in, [self = shared_from_this(), c](error_code ec, std::size_t) { self->on_read(c, ec); });
}

void Session::on_read(const ConnPtr& c, error_code ec) {
    if (finished_) return;
    const bool active = c == ws_;
    if (!active && c != probe_) return;  // dropped meanwhile
    if (ec) {
        if (active) {
            finish(ec == websocket::error::closed ? CloseReason::client_close : CloseReason::transport_error);
        } else {
            drop_probe();
        }
        return;
    }
    std::optional<eio::Packet> p;
    if (c->ws.got_binary()) {
        p = eio::Packet{eio::PacketType::message, beast::buffers_to_string(c->in.cdata()), true};
    } else {
        const auto data = c->in.cdata();
        p = eio::parse_packet(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    c->in.consume(c->in.size());
    // A large message grew the buffer: give the memory back.
    if (c->in.capacity() > state_->settings.ws_read_buffer) {
        c->in.shrink_to_fit();
        c->in.reserve(state_->settings.ws_read_buffer);
    }
    if (!p) {
        if (active) {
            finish(CloseReason::parse_error);
        } else {
            drop_probe();
        }
        return;
    }
    apply(machine_.on_packet(*p, active ? Channel::active : Channel::probe, Clock::now()));
    arm_timer();
    if (!finished_ && (c == ws_ || c == probe_)) read(c);
}

void Session::apply(Step s) {
    if (!s.reply.empty()) {
        auto f = std::make_shared<const std::string>(std::move(s.reply));
        if (s.reply_to == Channel::active) {
            push(std::move(f));
        } else if (probe_ && probe_->open && !probe_->writing) {
            write(probe_, std::move(f));
        }
    }
    if (s.drop_probe) drop_probe();
    if (s.upgraded) ws_ = std::exchange(probe_, nullptr);
    if (s.flush_poll || s.upgraded) wake_poll();
    if (s.joined) {
        state_->join(shared_from_this());
        if (state_->on_connect) {
            asio::post(state_->executor,
                       [state = state_, socket = Socket{machine_.socket_id()}]() mutable { state->on_connect(std::move(socket)); });
        }
    }
    if (s.left) state_->leave(*this);
    if (s.close) {
        finish(machine_.close_reason());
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
    if (ws_) {
        if (!ws_->open || ws_->writing) return;
        Frame f;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) {
                idle_ = true;
                return;
            }
            f = std::move(queue_.front());
            queue_.pop_front();
        }
        write(ws_, std::move(f));
    } else {
        wake_poll();
    }
}

void Session::write(const ConnPtr& c, Frame f) {
    c->writing = true;
    c->sending = std::move(f);
    c->ws.async_write(asio::buffer(*c->sending), [self = shared_from_this(), c](error_code ec, std::size_t) {
        c->writing = false;
        c->sending.reset();
        if (self->finished_) return;
        if (ec) {
            if (c == self->ws_) {
                self->finish(CloseReason::transport_error);
            } else if (c == self->probe_) {
                self->drop_probe();
            }
            return;
        }
        if (c == self->ws_) self->pump();
    });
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
            answer.body = eio::encode(eio::PacketType::close);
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
    if (finished_) co_return PollAnswer{400, eio::error_body(eio::Error::unknown_sid), true};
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
    close_conn(std::exchange(probe_, nullptr), false);
    arm_timer();
}

void Session::close_conn(ConnPtr c, bool graceful) {
    if (!c) return;
    if (graceful && c->open && !c->writing) {
        c->ws.async_close(websocket::close_code::normal, [c](error_code) {});
        return;
    }
    error_code ec;
    c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    c->ws.next_layer().close(ec);
}

void Session::finish(CloseReason reason) {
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
    // A client that stalled or broke its transport gets no closing handshake.
    const bool graceful = reason != CloseReason::queue_full && reason != CloseReason::transport_error &&
                          reason != CloseReason::client_close;
    close_conn(std::exchange(ws_, nullptr), graceful);
    close_conn(std::exchange(probe_, nullptr), false);
}

}  // namespace socketio::detail
