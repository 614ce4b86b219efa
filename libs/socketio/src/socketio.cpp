/*
 * Routes the requests under the path prefix to Engine.IO sessions and broadcasts events to the
 * clients that have joined. The query decides the way: an upgrade opens a WebSocket session or
 * attaches a probe to the one its sid names, a plain GET without a sid opens a polling session,
 * and GET or POST with a sid polls or delivers packets. A new session must be admitted to the
 * shared State before it is started, and starts, polls and posts run on the session's strand.
 * Closing first empties the table, then closes what it held.
 */
#include "socketio/socketio.hpp"

#include "http/query.hpp"
#include "session.hpp"
#include "socketio/engine_packet.hpp"
#include "socketio/session_id.hpp"
#include "socketio/sio_packet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace socketio {

using detail::PollAnswer;
using detail::Session;
using detail::SessionPtr;
using detail::State;
using detail::tcp;
namespace beast = boost::beast;

// ---- errors ----

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "socketio"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::invalid_event_name: return "event name reserved by the client library";
      case Errc::invalid_payload: return "payload is not one JSON value";
    }
    // Reached for a number that matches no Errc, since an error_code can be built from any int.
    return "unknown socketio error";
  }
};

}  // namespace

// Categories are told apart by address, so every code has to refer to this one object.
const boost::system::error_category& error_category() {
  static const Category c;
  return c;
}

boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), error_category()}; }

// ---- requests ----

namespace {

// Parked writers woken by one task of a broadcast.
constexpr std::size_t wake_share = 8;

// The message of a handshake refused because too many sessions wait to join.
constexpr std::string_view busy_message = "Server busy";

struct Query {
  std::string eio;
  std::string transport;
  std::string sid;
};

// The first value of each key that Engine.IO reads; others are ignored.
Query parse_query(std::string_view q) {
  Query out;
  bool seen_eio = false, seen_transport = false, seen_sid = false;
  for (auto& [key, value] : http::query::pairs(q)) {
    // The flag is set by the first occurrence even if its value is empty: with "sid=&sid=x" the
    // sid stays empty and the request counts as one without a session.
    if (key == "EIO" && !std::exchange(seen_eio, true)) out.eio = std::move(value);
    if (key == "transport" && !std::exchange(seen_transport, true)) out.transport = std::move(value);
    if (key == "sid" && !std::exchange(seen_sid, true)) out.sid = std::move(value);
  }
  return out;
}

http::Response refuse(eio::Error e) {
  auto res = http::json(eio::error_body(e), static_cast<http::status>(eio::error_status(e)));
  // An error tied to one sid or one moment must not be replayed by a cache to a later request.
  res.set(beast::http::field::cache_control, "no-store");
  return res;
}

// A handshake past max_unjoined_sessions: 503, with the code the reference server refuses a
// handshake with (forbidden) and the reason as its message.
http::Response refuse_busy() {
  auto res = http::json(eio::error_body(eio::Error::forbidden, busy_message), http::status::service_unavailable);
  res.set(beast::http::field::cache_control, "no-store");
  return res;
}

// What the opening handshake needs beyond what is_upgrade checked, refused as a WebSocket
// server does: 400 (426 for another protocol version) with the reason as text.
std::optional<http::Response> refuse_websocket(const http::Request& req) {
  namespace websocket = beast::websocket;
  auto refusal = [](websocket::error e, http::status st = http::status::bad_request) {
    return http::bare(st, websocket::make_error_code(e).message());
  };
  // Beast writes HTTP versions as major times ten plus minor, so 11 is HTTP/1.1.
  if (req.version() != 11) return refusal(websocket::error::bad_http_version);
  if (req.count(beast::http::field::host) == 0) return refusal(websocket::error::no_host);
  const auto key = req.find(beast::http::field::sec_websocket_key);
  if (key == req.end()) return refusal(websocket::error::no_sec_key);
  // A key is 16 random bytes in base64: 24 characters.
  if (key->value().size() > 24) return refusal(websocket::error::bad_sec_key);
  const auto version = req.find(beast::http::field::sec_websocket_version);
  if (version == req.end()) return refusal(websocket::error::no_sec_version);
  if (version->value() != "13") {
    auto res = refusal(websocket::error::bad_sec_version, http::status::upgrade_required);
    // Names the version the server speaks, so that the client can try again with it.
    res.set(beast::http::field::sec_websocket_version, "13");
    return res;
  }
  return std::nullopt;
}

// The json flag decides first; without it an empty body gives a response with no content, and
// anything else goes out as text.
http::Response answer(PollAnswer a) {
  const auto st = static_cast<http::status>(a.status);
  auto res = a.json           ? http::json(std::move(a.body), st)
             : a.body.empty() ? http::empty(st)
                              : http::text(st, std::move(a.body));
  res.set(beast::http::field::cache_control, "no-store");
  return res;
}

// Moves the taken-over connection's socket onto the session's strand, where all its
// operations run. On failure the returned socket is closed and the handshake fails.
tcp::socket rebind(beast::tcp_stream& stream, const Session::Strand& strand) {
  tcp::socket out(strand);
  boost::system::error_code ec;
  tcp::socket& in = stream.socket();
  // Read before release(), while the old socket still owns the descriptor: assign() needs to be
  // told whether it is IPv4 or IPv6.
  const auto local = in.local_endpoint(ec);
  if (ec) return out;
  // Gives up the descriptor without closing the connection, so that only the new socket owns it.
  const auto fd = in.release(ec);
  if (ec) return out;
  out.assign(local.protocol(), fd, ec);
  return out;
}

// Every refusal is returned before take_over(); after that the connection belongs to the session
// and the only outcome left is Detached.
asio::awaitable<http::Outcome> serve_upgrade(std::shared_ptr<State> state, http::Context& ctx, const Query& q) {
  if (q.transport != "websocket") co_return refuse(eio::Error::bad_request);
  SessionPtr session;
  bool probe = false;
  // A sid means that an existing session wants to move to WebSocket, so the new connection starts
  // as a probe. The sid is looked up before the protocol version is checked, so an unknown sid is
  // reported first.
  if (!q.sid.empty()) {
    session = state->find(q.sid);
    if (!session) co_return refuse(eio::Error::unknown_sid);
    if (q.eio != "4") co_return refuse(eio::Error::bad_request);
    probe = true;
  } else if (q.eio != "4") {
    co_return refuse(eio::Error::unsupported_protocol_version);
  }
  if (auto refusal = refuse_websocket(ctx.request())) co_return std::move(*refusal);
  if (!probe) {
    session = std::make_shared<Session>(state, random_id(), true, co_await asio::this_coro::executor);
    // The session enters the table before the connection is taken over, while a 503 can still be
    // sent as a normal response.
    if (!state->admit(session)) co_return refuse_busy();
  }
  http::Upgrade up = ctx.take_over();
  // The buffer may hold bytes the client sent right behind its request. They are already gone from
  // the socket, so they must travel along or they would be lost.
  Session::Takeover t{rebind(up.stream, session->strand()), std::move(up.request),
                      beast::buffers_to_string(up.buffer.data()), std::move(up.slot)};
  // The captured pointer keeps the session alive until the task runs. The lambda is mutable
  // because the takeover is moved out of it.
  asio::post(session->strand(), [session, probe, t = std::move(t)]() mutable {
    if (probe) {
      session->attach_probe(std::move(t));
    } else {
      session->start_websocket(std::move(t));
    }
  });
  co_return http::Detached{};
}

// Any failure before the packets are handed over also closes the session. The size limit is
// applied twice: to the declared length, before a byte of the body is read, and to the body that
// arrived.
asio::awaitable<http::Outcome> serve_post(const SessionPtr& session, const Settings& settings, http::Context& ctx) {
  const auto& req = ctx.request();
  if (req[beast::http::field::content_type] == "application/octet-stream") {
    // Protocol 4 sends binary data as base64 text; a binary body is a protocol error.
    session->close(CloseReason::transport_error);
    co_return refuse(eio::Error::bad_request);
  }
  if (const auto len = req[beast::http::field::content_length]; !len.empty()) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // A length that is not wholly a number is not judged here; the check after reading covers it.
    if (ec == std::errc{} && end == len.data() + len.size() && n > settings.max_payload) {
      session->close(CloseReason::transport_error);
      co_return http::empty(http::status::payload_too_large);
    }
  }
  if (auto failed = co_await ctx.read_body()) {
    session->close(CloseReason::transport_error);
    co_return std::move(*failed);
  }
  // A chunked request declares no length, so its size is known only now.
  if (ctx.body().size() > settings.max_payload) {
    session->close(CloseReason::transport_error);
    co_return http::empty(http::status::payload_too_large);
  }
  auto packets = eio::parse_payload(ctx.body());
  if (!packets) {
    session->close(CloseReason::parse_error);
    co_return refuse(eio::Error::bad_request);
  }
  // The packets are handled on the session's strand while this coroutine waits. The session
  // reference stays valid because serve() holds the pointer in its suspended frame.
  co_return answer(co_await asio::co_spawn(session->strand(), session->post(std::move(*packets)), asio::use_awaitable));
}

asio::awaitable<http::Outcome> serve(std::shared_ptr<State> state, http::Context& ctx) {
  const Query q = parse_query(ctx.query());
  // Checked ahead of everything else, so an unknown transport is reported even when the sid is
  // unknown too.
  if (q.transport != "polling" && q.transport != "websocket") co_return refuse(eio::Error::unknown_transport);
  if (beast::websocket::is_upgrade(ctx.request())) co_return co_await serve_upgrade(std::move(state), ctx, q);

  if (!q.sid.empty()) {
    const SessionPtr session = state->find(q.sid);
    if (!session) co_return refuse(eio::Error::unknown_sid);
    // A request that reaches this point is no upgrade, so "websocket" as its transport cannot be
    // served.
    if (q.transport != "polling" || q.eio != "4") co_return refuse(eio::Error::bad_request);
    if (ctx.method() == http::verb::get) {
      co_return answer(co_await asio::co_spawn(session->strand(), session->poll(), asio::use_awaitable));
    }
    if (ctx.method() == http::verb::post) co_return co_await serve_post(session, state->settings, ctx);
    co_return refuse(eio::Error::bad_request);
  }

  if (ctx.method() != http::verb::get) co_return refuse(eio::Error::bad_handshake_method);
  if (q.transport != "polling") co_return refuse(eio::Error::bad_request);
  if (q.eio != "4") co_return refuse(eio::Error::unsupported_protocol_version);
  auto session = std::make_shared<Session>(state, random_id(), false, co_await asio::this_coro::executor);
  // Admission comes first, so a refused session is never started and goes away with this frame.
  if (!state->admit(session)) co_return refuse_busy();
  std::string open = co_await asio::co_spawn(session->strand(), session->start_polling(), asio::use_awaitable);
  // The first response of a polling session carries the open packet as plain text.
  co_return answer(PollAnswer{200, std::move(open), false});
}

void close_all(State& state) {
  // take_all() has released the State's mutex by the time the loop runs, so a close that calls
  // back into the State does not deadlock.
  for (auto& s : state.take_all()) s->close(CloseReason::server_close);
}

}  // namespace

// ---- SocketIo ----

struct SocketIo::Owner {
  // Sessions are given the State and not the Owner. The Owner's count therefore covers only the
  // handles and layers, and when the last of them goes the sessions are closed even if something
  // else still holds the State.
  explicit Owner(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~Owner() { close_all(*state); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  const std::shared_ptr<State> state;
};

SocketIo::SocketIo(asio::any_io_executor executor, Settings settings, ConnectHandler on_connect)
    : owner_(std::make_shared<Owner>(
          std::make_shared<State>(std::move(executor), std::move(settings), std::move(on_connect)))) {}

const Settings& SocketIo::settings() const { return owner_->state->settings; }

http::Handler SocketIo::layer(http::Handler next) const {
  // Not a coroutine itself: each call starts one with its own copies of what it needs.
  return [owner = owner_, next = std::move(next)](http::Context& ctx) -> asio::awaitable<http::Outcome> {
    // Other paths get the next handler's awaitable as it is, with no coroutine added around it.
    if (!ctx.path().starts_with(path_prefix)) return next(ctx);
    return serve(owner->state, ctx);
  };
}

// The strings are taken by value because the coroutine does not start before it is awaited, when
// the caller's arguments may be gone.
asio::awaitable<boost::system::error_code> SocketIo::emit(std::string name, std::string json) const {
  const std::shared_ptr<State> state = owner_->state;
  if (sio::reserved_event(name)) co_return Errc::invalid_event_name;
  // The text is pasted unescaped into the event's array. Without this check "1,2" would reach
  // clients as two arguments, and an unbalanced bracket would break the packet.
  if (!sio::is_json_value(json)) co_return Errc::invalid_payload;

  // Encoded once; every queue holds the same immutable buffer.
  const detail::Frame frame =
      std::make_shared<const std::string>(eio::encode(eio::PacketType::message, sio::encode_event(name, json)));
  // The list is fixed here: a client that joins during the loop does not get this event, and the
  // list keeps its sessions alive.
  const auto members = state->members();
  // The parked writers are woken by a few tasks rather than one post per client: every
  // post may cost a thread wake-up, and a task runs the writes of its share in turn, on
  // the executor its sessions' strands run on.
  struct Share {
    asio::any_io_executor executor;
    std::vector<SessionPtr> sessions;
  };
  std::vector<Share> open;  // one filling share per executor
  // Moves the collected sessions into one posted task. A moved-from vector has no specified
  // content, so it is cleared before the share fills again.
  auto send = [](Share& share) {
    asio::post(share.executor, [group = std::move(share.sessions)] {
      for (const auto& s : group) s->wake();
    });
    share.sessions.clear();
  };
  for (const auto& s : *members) {
    // Only a session for which queue() returns true is put up for a wake-up; for the others the
    // work ends here.
    if (!s->queue(frame)) continue;
    const auto& ex = s->strand().get_inner_executor();
    // Compares executors one by one, which stays cheap while the sessions run on few of them.
    auto it = std::find_if(open.begin(), open.end(), [&](const Share& share) { return share.executor == ex; });
    if (it == open.end()) it = open.insert(open.end(), Share{ex, {}});
    it->sessions.push_back(s);
    if (it->sessions.size() == wake_share) send(*it);
  }
  // Sends the shares that never filled up. With 20 sessions to wake on one executor, the loop
  // above posts two tasks of 8 and this one posts the last 4.
  for (auto& share : open)
    if (!share.sessions.empty()) send(share);
  co_return boost::system::error_code{};
}

std::size_t SocketIo::client_count() const { return owner_->state->member_count(); }

// Can be higher than client_count(): it includes sessions that have not joined and ended ones that
// something still holds.
std::size_t SocketIo::session_count() const { return owner_->state->alive; }

// Ends the sessions present now; later handshakes are still admitted.
void SocketIo::close() const { close_all(*owner_->state); }

}  // namespace socketio
