#include "api/events/post.hpp"

#include "api/events/handlers.hpp"
#include "fifo_lock.hpp"

#include <http/media_type.hpp>
#include <http/response.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <type_traits>
#include <variant>

namespace api::events {

namespace asio = boost::asio;

namespace {

http::Response unsupported() {
  return http::text(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

}  // namespace

asio::awaitable<http::Outcome> post(AppState state, http::Context& ctx) {
  const pg::Clock::time_point arrived = pg::Clock::now();
  const auto& headers = ctx.request();
  auto it = headers.find(http::beast::http::field::content_type);
  if (it == headers.end() || !http::is_json_media_type(it->value())) co_return unsupported();
  if (auto rejected = co_await ctx.read_body()) co_return std::move(*rejected);

  auto envelope = json::decode<Envelope>(ctx.body());
  if (!envelope) {
    const json::error& e = envelope.error();
    if (e.syntax)
      co_return http::text(http::status::bad_request, "Failed to parse the request body as JSON: " + e.detail());
    co_return http::text(http::status::unprocessable_entity,
                           "Failed to deserialize the JSON body into the target type: " + e.detail());
  }
  co_return co_await post(std::move(state), std::move(*envelope), arrived);
}

namespace {

// The handlers of the four acting tags, an overload each: the one list of them. The other
// sixteen tags have none, and do nothing.
asio::awaitable<http::Outcome> handle(const AppState& state, const LapUpdate& lap, std::int64_t) {
  return handle_lap(state, lap);
}
asio::awaitable<http::Outcome> handle(const AppState& state, const EventInfo& info, std::int64_t) {
  return handle_event_start(state, info);
}
asio::awaitable<http::Outcome> handle(const AppState& state, const EventStatusChange& change, std::int64_t time) {
  return handle_status_change(state, change, time);
}
asio::awaitable<http::Outcome> handle(const AppState& state, const TrackInfo& track, std::int64_t) {
  return handle_active_track(state, track);
}

template <class Payload>
concept acting = requires(const AppState& state, const Payload& payload) {
  handle(state, payload, std::int64_t{});
};

// Whether the event's tag has a handler, and so takes its turn behind the intake's lock.
bool acts(const RaceEvent& event) {
  return std::visit([](const auto& payload) { return acting<std::decay_t<decltype(payload)>>; }, event);
}

// What a tag without a handler does (post() answers those without the lock).
asio::awaitable<http::Outcome> do_nothing() { co_return http::empty(); }

asio::awaitable<http::Outcome> dispatch(const AppState& state, const Envelope& envelope) {
  return std::visit(
      [&](const auto& payload) {
        if constexpr (acting<std::decay_t<decltype(payload)>>)
          return handle(state, payload, envelope.time);
        else
          return do_nothing();
      },
      envelope.event);
}

// The acting handler of `envelope`, run while `held` holds the intake's lock. A handler that
// failed at its deadline spent its whole time on a database that did not answer: the posts
// queued behind it would each wait as long for the same silence, so they end now instead.
asio::awaitable<http::Outcome> act(AppState state, Envelope envelope, FifoLock::Guard held,
                                   pg::Clock::time_point deadline) {
  http::Outcome out = co_await dispatch(state, envelope);
  if (std::holds_alternative<http::Abort>(out) && pg::Clock::now() >= deadline) held.refuse_waiting();
  co_return out;
}

asio::awaitable<http::Outcome> act_in_turn(AppState state, Envelope envelope, FifoLock::Ticket turn,
                                           pg::Clock::time_point deadline) {
  FifoLock::Guard guard = co_await turn.wait(deadline);
  if (!guard.owns())
    co_return abort_request(std::string(query_failed) + (turn.refused() ? ": the database did not answer a post before this one in time"
                                                                     : ": timed out waiting for the posts before this one"));
  co_return co_await act(std::move(state), std::move(envelope), std::move(guard), deadline);
}

}  // namespace

asio::awaitable<http::Outcome> post(AppState state, Envelope envelope, pg::Clock::time_point arrived) {
  // The other sixteen tags are accepted and do nothing; they do not wait for the lock.
  if (!acts(envelope.event)) co_return http::empty();

  // Each post has the pool's acquire timeout from its arrival for its wait for its turn and its
  // own database work together, so that a silent database does not hold the posts queued
  // behind one another a deadline each.
  const pg::Clock::time_point deadline = arrived + state.db.settings().acquire_timeout;
  state.db = state.db.until(deadline);

  // A free lock is taken here, on the request's thread. Else the handler queues now, in
  // arrival order, and runs in its turn on the intake's thread: handlers that follow one
  // another there get the lock and the intake's connection without a wake-up of another
  // thread between them.
  if (FifoLock::Guard guard = state.intake_lock->try_acquire(); guard.owns())
    co_return co_await act(std::move(state), std::move(envelope), std::move(guard), deadline);
  FifoLock::Ticket turn = state.intake_lock->queue(state.intake_executor);
  const asio::any_io_executor intake = state.intake_executor;
  co_return co_await asio::co_spawn(
      intake, act_in_turn(std::move(state), std::move(envelope), std::move(turn), deadline), asio::use_awaitable);
}

}  // namespace api::events
