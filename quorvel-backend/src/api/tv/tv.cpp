#include "api/tv/tv.hpp"

#include "api/read/rows.hpp"

#include <http/response.hpp>
#include <json/writer.hpp>
#include <orm/orm.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace entity = quorvel_db::entity;

namespace api::tv {

namespace asio = boost::asio;
namespace tracks = entity::tracks;

namespace {

using TrackRow = orm::Result<std::optional<tracks::Model>>;

// What a read of the active track gave: its row or failure, or the exception it threw; with
// a row, the answer's text up to the drivers' '[', written once for all that share the read.
struct TrackOutcome {
  std::optional<TrackRow> row;
  std::exception_ptr thrown;
  std::string opening;
};

// The answers on one thread that wait for the same read, woken together on their thread.
struct ThreadWaiters {
  explicit ThreadWaiters(const asio::any_io_executor& ex) : done(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer done;  // cancelled once `outcome` is set
  std::shared_ptr<const TrackOutcome> outcome;
};

// A read of the active track's row under way, which the answers that begin meanwhile, on any
// thread, share rather than each send the same read: one at a time, so that the database
// answers one read while the worker threads write the answers of the one before. The server
// never changes a stored tracks row, and it counts the rows it stores: an answer shares only
// a read begun at the same count, so it gets the row its own read would have got. The read's
// outcome, a failure or an exception included, is given to every one of them. It runs on its
// own, so that no request's end cuts it short for the others.
struct TrackRead {
  TrackRead(std::int16_t id, std::uint64_t tracks_stored) : track(id), tracks_stored(tracks_stored) {}
  const std::int16_t track;
  const std::uint64_t tracks_stored;
  std::vector<std::pair<std::thread::id, std::shared_ptr<ThreadWaiters>>> threads;  // under reads_mutex
};

std::mutex reads_mutex;
std::shared_ptr<TrackRead> read_under_way;  // under reads_mutex

// Sends the read and hands its outcome to each thread's waiters, on their own threads.
asio::awaitable<void> run_read(std::shared_ptr<TrackRead> read, pg::Pool db) {
  auto outcome = std::make_shared<TrackOutcome>();
  try {
    outcome->row = co_await orm::find<tracks::Entity>().filter(orm::eq(tracks::Column::id, read->track)).one(db);
    const TrackRow& row = *outcome->row;
    if (row && *row) {
      json::writer w(outcome->opening);
      w.begin_object();
      w.key(tv_data_key<0>);
      orm::write_json(w, **row);
      w.key(tv_data_key<1>).begin_array();
    }
  } catch (...) {
    outcome->thrown = std::current_exception();
  }
  decltype(read->threads) threads;
  {
    std::lock_guard lock(reads_mutex);
    if (read_under_way == read) read_under_way.reset();
    threads = std::move(read->threads);
  }
  for (auto& [id, t] : threads)
    asio::post(t->done.get_executor(), [t, outcome] {
      t->outcome = outcome;
      t->done.cancel();
    });
}

// This thread's waiters for the read under way of `track` at `stored`, beginning the read
// when none is under way.
asio::awaitable<std::shared_ptr<ThreadWaiters>> waiters_for(const AppState& state, std::int16_t track,
                                                            std::uint64_t stored) {
  const auto ex = co_await asio::this_coro::executor;
  const auto here = std::this_thread::get_id();
  std::shared_ptr<TrackRead> begun;
  std::shared_ptr<ThreadWaiters> waiters;
  {
    std::lock_guard lock(reads_mutex);
    auto& read = read_under_way;
    if (!read || read->track != track || read->tracks_stored != stored)
      read = begun = std::make_shared<TrackRead>(track, stored);
    for (auto& [id, t] : read->threads)
      if (id == here) waiters = t;
    if (!waiters) read->threads.emplace_back(here, waiters = std::make_shared<ThreadWaiters>(ex));
  }
  if (begun) asio::co_spawn(ex, run_read(std::move(begun), state.db), asio::detached);
  co_return waiters;
}

// The outcome of the read of the active track that this answer shares.
asio::awaitable<std::shared_ptr<const TrackOutcome>> active_track(const AppState& state) {
  // One lock at a time, none across the database read.
  const std::int16_t track_id = state.active_track_id.get();
  const std::uint64_t stored = state.tracks_stored->load();
  auto waiters = co_await waiters_for(state, track_id, stored);
  if (!waiters->outcome) co_await waiters->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiters->outcome->thrown) std::rethrow_exception(waiters->outcome->thrown);
  co_return waiters->outcome;
}

// The answer's text from the event's drivers (inside their array) to the event state's key,
// kept by each thread for the versions of the event and the driver cache it was written
// from, and written again when either has changed.
struct EventText {
  std::uint64_t event_version = 0;
  std::uint64_t drivers_version = 0;
  std::string text;
};
thread_local std::shared_ptr<const EventText> event_text_here;

std::shared_ptr<const EventText> event_text(const AppState& state) {
  const auto& kept = event_text_here;
  if (kept && kept->event_version == state.current_event.version() &&
      kept->drivers_version == state.drivers_cache.version())
    return kept;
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
  return event_text_here = std::move(next);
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
// drivers and the event, as this thread last wrote them for the same versions of both; the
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

std::vector<entity::drivers::Model> event_drivers(const entity::events::Model& event,
                                                  const std::vector<entity::drivers::Model>& drivers) {
  std::vector<entity::drivers::Model> out;
  for_each_event_driver(event, drivers, [&](const entity::drivers::Model& d) { out.push_back(d); });
  return out;
}

asio::awaitable<http::Outcome> tv_data(AppState state, http::Context&) {
  auto read = co_await active_track(state);
  const TrackRow& track = *read->row;
  if (!track) co_return abort_request(query_failed, track.error());
  // The intake can make a track active before any tracks row names it.
  if (!*track) co_return http::text(http::status::service_unavailable, "Any set Track ID should be valid");
  co_return write_answer(state, std::move(read));
}

}  // namespace api::tv
