#include "api/tv/tv.hpp"

#include "api/read/rows.hpp"
#include "api/reads_under_way.hpp"
#include "api/tv/track_read.hpp"

#include <http/response.hpp>
#include <json/writer.hpp>
#include <orm/orm.hpp>

#include <boost/asio/buffer.hpp>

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

asio::awaitable<TrackOutcome> read_track(std::int16_t id, pg::Pool db) {
  TrackRow row = co_await orm::find<tracks::Entity>().filter(orm::eq(tracks::Column::id, id)).one(db);
  TrackOutcome outcome{std::move(row), {}};
  if (const TrackRow& found = outcome.row; found && *found) {
    json::writer w(outcome.opening);
    w.begin_object();
    w.key(tv_data_key<0>);
    orm::write_json(w, **found);
    w.key(tv_data_key<1>).begin_array();
  }
  co_return outcome;
}

// The outcome of the read of the active track that this answer shares.
asio::awaitable<std::shared_ptr<const TrackOutcome>> active_track(const AppState& state) {
  // One lock at a time, none across the database read.
  const TrackKey key{state.active_track_id.get(), state.tracks_stored->load()};
  auto read = [id = key.track, db = state.db] { return read_track(id, db); };
  co_return co_await state.reads_under_way->active_track.get(key, read, state.side_executor);
}

bool written_for(const EventText& kept, const AppState& state) {
  return kept.event_version == state.current_event.version() && kept.drivers_version == state.drivers_cache.version();
}

// The state's text of the event and its drivers, written again when either has changed since.
std::shared_ptr<const EventText> event_text(const AppState& state) {
  std::atomic<std::shared_ptr<const EventText>>& kept = state.reads_under_way->event_text;
  if (auto text = kept.load(std::memory_order_acquire); text && written_for(*text, state)) return text;
  auto next = std::make_shared<EventText>();
  const entity::events::Model event = state.current_event.read([&](const entity::events::Model& e) {
    next->event_version = state.current_event.version();
    return e;
  });
  json::writer w(next->text);
  state.drivers_cache.read([&](const std::vector<entity::drivers::Model>& drivers) {
    next->drivers_version = state.drivers_cache.version();
    for_each_event_driver(event, drivers, [&](const entity::drivers::Model& d) { orm::write_json(w, d); });
  });
  // The drivers' array was opened in the track's text; this writer closes it all the same.
  w.end_array();
  w.key(tv_data_key<2>);
  orm::write_json(w, event);
  w.key(tv_data_key<3>);
  std::shared_ptr<const EventText> text = std::move(next);
  kept.store(text, std::memory_order_release);
  return text;
}

// What an answer's pieces point into, held until the answer has been sent: the texts it
// shares (the track's, the event's, the laps') and its own rest.
struct Answer {
  std::shared_ptr<const TrackOutcome> track;
  std::shared_ptr<const EventText> event;
  std::string state;  // the event state, then the laps' key and '['
  std::shared_ptr<const LiveLaps::Text> laps;
};

constexpr std::string_view tail = "]}";

// The answer in pieces: the track's text, shared by all answers of its read; the event's
// drivers and the event, as last written for the same versions; the
// event state, written for it; the chunks of the published laps text, shared with every other
// answer and not copied; and the tail. Each live value is read under its own lock, held for
// that read only.
http::Response write_answer(const AppState& state, std::shared_ptr<const TrackOutcome> track) {
  static_assert(std::tuple_size_v<decltype(json_record(static_cast<const TvData*>(nullptr)).members)> == 5,
                "the answer writes TvData's five members");
  auto answer = std::make_shared<Answer>();
  answer->track = std::move(track);
  answer->event = event_text(state);
  json::writer w(answer->state);
  state.current_event_state.with([&](const shared_types::CompactEventState& s) { shared_types::write_json(w, s); });
  w.key(tv_data_key<4>);
  answer->state.push_back('[');
  answer->laps = state.current_laps.text();

  const auto& chunks = answer->laps->chunks();
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(chunks.size() + 4);
  pieces.push_back(asio::buffer(answer->track->opening));
  pieces.push_back(asio::buffer(answer->event->text));
  pieces.push_back(asio::buffer(std::as_const(answer->state)));
  for (const auto& c : chunks) pieces.push_back(asio::buffer(*c));
  pieces.push_back(asio::buffer(tail.data(), tail.size()));
  return http::pieces(std::move(pieces), std::move(answer), "application/json");
}

}  // namespace

asio::awaitable<http::Outcome> tv_data(AppState state, http::Context&) {
  auto read = co_await active_track(state);
  const TrackRow& track = read->row;
  if (!track) co_return abort_request(query_failed, track.error());
  // The intake can make a track active before any tracks row names it.
  if (!*track) co_return http::text(http::status::service_unavailable, "Any set Track ID should be valid");
  co_return write_answer(state, std::move(read));
}

}  // namespace api::tv
