#pragma once

#include "api/events/envelope.hpp"
#include "app_state.hpp"

#include <http/handler.hpp>

#include <boost/asio/awaitable.hpp>

namespace api::events {

// POST "/api/v2/events": checks the content type (415), reads the body (413, 400), decodes
// the envelope (400 for malformed JSON, 422 for JSON that does not fit), then runs
// post(state, envelope) and answers what it returns.
boost::asio::awaitable<http::Outcome> post(AppState state, http::Context& ctx);

// Acts on one decoded event: the lap, event start, status change and active track handlers run
// one at a time, in arrival order, behind one lock; the other sixteen tags do nothing. 200
// with an empty body when done; 409 with a plain-text reason when the race state refuses it
// ("No event is open", "Lap already stored", "Event already stored", "Status change already
// stored", "Track not stored"); 422 for an event id, or a practice's time, outside the
// calendar; http::Abort when a step failed. Its wait for its turn and its database work together end
// within the pool's acquire timeout from `arrived`; past it, the post ends as a failed
// database step does.
boost::asio::awaitable<http::Outcome> post(AppState state, Envelope envelope,
                                           pg::Clock::time_point arrived = pg::Clock::now());

}  // namespace api::events
