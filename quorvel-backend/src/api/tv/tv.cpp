#include "api/tv/tv.hpp"

#include "api/read/rows.hpp"

#include <http/response.hpp>
#include <json/writer.hpp>
#include <orm/orm.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace entity = quorvel_db::entity;

namespace api::tv {

namespace asio = boost::asio;
namespace tracks = entity::tracks;

namespace {

// What an answer's pieces point into: its own head and the laps text it was given, held
// until the answer has been sent.
struct Answer {
  std::string head;
  std::shared_ptr<const LiveLaps::Text> laps;
};

constexpr std::string_view tail = "]}";

// The answer in pieces: its head, written for it (the track, the event's drivers, the event
// and its state, each from the live state under its own lock, held for that write only, up
// to the laps array's '['), then the chunks of the published laps text, shared with every
// other answer and not copied, and the tail.
http::Response write_answer(const AppState& state, const tracks::Model& track) {
  static_assert(std::tuple_size_v<decltype(json_record(static_cast<const TvData*>(nullptr)).members)> == 5,
                "the answer writes TvData's five members");
  const entity::events::Model event = state.current_event.get();
  auto answer = std::make_shared<Answer>();
  json::writer w(answer->head);
  w.begin_object();
  w.key(tv_data_key<0>);
  orm::write_json(w, track);
  w.key(tv_data_key<1>).begin_array();
  state.drivers_cache.read([&](const std::vector<entity::drivers::Model>& drivers) {
    for_each_event_driver(event, drivers, [&](const entity::drivers::Model& d) { orm::write_json(w, d); });
  });
  w.end_array();
  w.key(tv_data_key<2>);
  orm::write_json(w, event);
  w.key(tv_data_key<3>);
  state.current_event_state.with([&](const shared_types::CompactEventState& s) { shared_types::write_json(w, s); });
  w.key(tv_data_key<4>);
  answer->head.push_back('[');
  answer->laps = state.current_laps.text();

  const auto& chunks = answer->laps->chunks();
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(chunks.size() + 2);
  pieces.push_back(asio::buffer(std::as_const(answer->head)));
  for (const auto& c : chunks) pieces.push_back(asio::buffer(*c));
  pieces.push_back(asio::buffer(tail.data(), tail.size()));
  return http::pieces(std::move(pieces), std::move(answer), "application/json");
}

}  // namespace

std::vector<entity::drivers::Model> event_drivers(const entity::events::Model& event,
                                                  const std::vector<entity::drivers::Model>& drivers) {
  std::vector<entity::drivers::Model> out;
  for_each_event_driver(event, drivers, [&](const entity::drivers::Model& d) { out.push_back(d); });
  return out;
}

namespace {

// A lookup of the active track's row under way on this thread, which the answers that begin
// meanwhile share rather than each send the same read. The server never changes a stored
// tracks row, and it counts the rows it stores: an answer shares only a lookup begun at the
// same count, so it gets the row its own read would have got. The lookup's outcome, a failure
// included, is given to every one of them. It runs on its own, so that no request's end cuts
// it short for the others.
struct TrackLookup {
  TrackLookup(const asio::any_io_executor& ex, std::int16_t id, std::uint64_t tracks_stored)
      : done(ex, std::chrono::steady_clock::time_point::max()), track(id), tracks_stored(tracks_stored) {}
  asio::steady_timer done;  // cancelled once `row` is set
  const std::int16_t track;
  const std::uint64_t tracks_stored;
  std::optional<orm::Result<std::optional<tracks::Model>>> row;
  std::exception_ptr thrown;  // what the read threw instead, thrown again to each of them
};
// Each worker thread runs one event loop, and a request stays on its thread.
thread_local std::shared_ptr<TrackLookup> lookup_under_way;

asio::awaitable<orm::Result<std::optional<tracks::Model>>> active_track(const AppState& state) {
  // One lock at a time, none across the database read.
  const std::int16_t track_id = state.active_track_id.get();
  const std::uint64_t stored = state.tracks_stored->load();
  auto lookup = lookup_under_way;
  if (!lookup || lookup->track != track_id || lookup->tracks_stored != stored) {
    const auto ex = co_await asio::this_coro::executor;
    lookup = lookup_under_way = std::make_shared<TrackLookup>(ex, track_id, stored);
    asio::co_spawn(
        ex,
        [lookup, db = state.db]() -> asio::awaitable<void> {
          try {
            lookup->row =
                co_await orm::find<tracks::Entity>().filter(orm::eq(tracks::Column::id, lookup->track)).one(db);
          } catch (...) {
            lookup->thrown = std::current_exception();
          }
          if (lookup_under_way == lookup) lookup_under_way.reset();
          lookup->done.cancel();
        },
        asio::detached);
  }
  if (!lookup->row && !lookup->thrown) co_await lookup->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (lookup->thrown) std::rethrow_exception(lookup->thrown);
  co_return *lookup->row;
}

}  // namespace

asio::awaitable<http::Outcome> tv_data(AppState state, http::Context&) {
  auto track = co_await active_track(state);
  if (!track) co_return abort_request(query_failed, track.error());
  // The intake can make a track active before any tracks row names it.
  if (!*track) co_return http::text(http::status::service_unavailable, "Any set Track ID should be valid");
  co_return write_answer(state, **track);
}

}  // namespace api::tv
