#include "api/tv/tv.hpp"

#include "api/read/rows.hpp"

#include <http/response.hpp>
#include <json/writer.hpp>
#include <orm/orm.hpp>

#include <algorithm>
#include <memory>

namespace entity = quorvel_db::entity;

namespace api::tv {

namespace asio = boost::asio;
namespace tracks = entity::tracks;

namespace {

// Answer bodies kept per thread for reuse: an answer of a race runs to 100 KB and more, and
// a fresh buffer of that size costs page faults each time the allocator has returned the
// last one to the system. A body is reused once its answer has been sent; a thread keeps at
// most this many, each at most `kept_body_capacity` bytes, so that one long race does not
// pin its memory.
constexpr std::size_t kept_bodies = 8;
constexpr std::size_t kept_body_capacity = std::size_t{4} << 20;

// A cleared body that no answer in flight holds. Not inline in the coroutine: a coroutine
// may go on on another thread, and a thread-local reached from it must be this thread's.
[[gnu::noinline]] std::shared_ptr<std::string> free_body() {
  thread_local std::vector<std::shared_ptr<std::string>> kept;
  for (auto& b : kept) {
    if (b.use_count() != 1) continue;
    if (b->capacity() > kept_body_capacity) b = std::make_shared<std::string>();
    b->clear();
    return b;
  }
  auto b = std::make_shared<std::string>();
  if (kept.size() < kept_bodies) kept.push_back(b);
  return b;
}

// The laps list as JSON ("[...]"), kept per thread with the laps it was written from. The
// live list only grows between events, so an answer mostly finds its laps written already:
// under the lock it compares them with the kept ones, writes only the laps added since, and
// copies the text, instead of writing every lap while other answers wait for the lock.
struct LapsJson {
  std::vector<entity::laps::Model> laps;
  std::string json = "[]";

  // Brings the text up to `live`; written afresh when `live` does not begin with the kept laps.
  const std::string& update(const std::vector<entity::laps::Model>& live) {
    if (live.size() < laps.size() || !std::equal(laps.begin(), laps.end(), live.begin())) {
      laps.clear();
      json = "[]";
    }
    if (live.size() == laps.size()) return json;
    json.pop_back();
    for (std::size_t i = laps.size(); i < live.size(); ++i) {
      if (i > 0) json.push_back(',');
      json::writer w(json);
      orm::write_json(w, live[i]);
      laps.push_back(live[i]);
    }
    json.push_back(']');
    return json;
  }
};

// This thread's kept laps. Not inline in the coroutine, for the reason given at free_body.
[[gnu::noinline]] LapsJson& kept_laps() {
  thread_local LapsJson kept;
  return kept;
}

// The answer, written straight into the body that is sent. The event is copied (the drivers
// come before it and follow its driver_ids); the drivers and the state are written from the
// live state, and the laps copied as kept text (LapsJson), each under its own lock, held for
// that write only.
std::shared_ptr<const std::string> write_answer(const AppState& state, const tracks::Model& track) {
  const entity::events::Model event = state.current_event.get();
  std::shared_ptr<std::string> body = free_body();
  json::writer w(*body);
  w.begin_object();
  w.key("track");
  orm::write_json(w, track);
  w.key("drivers").begin_array();
  state.drivers_cache.read([&](const std::vector<entity::drivers::Model>& drivers) {
    for_each_event_driver(event, drivers, [&](const entity::drivers::Model& d) { orm::write_json(w, d); });
  });
  w.end_array();
  w.key("event");
  orm::write_json(w, event);
  w.key("event_state");
  state.current_event_state.with([&](const shared_types::CompactEventState& s) { shared_types::write_json(w, s); });
  w.key("laps");
  state.current_laps.with([&](const std::vector<entity::laps::Model>& laps) { w.raw(kept_laps().update(laps)); });
  w.end_object();
  return body;
}

}  // namespace

std::vector<entity::drivers::Model> event_drivers(const entity::events::Model& event,
                                                  const std::vector<entity::drivers::Model>& drivers) {
  std::vector<entity::drivers::Model> out;
  for_each_event_driver(event, drivers, [&](const entity::drivers::Model& d) { out.push_back(d); });
  return out;
}

asio::awaitable<::http::Outcome> tv_data(AppState state, ::http::Context&) {
  // One lock at a time, none across the database read.
  const std::int16_t track_id = state.active_track_id.get();
  auto track = co_await orm::find<tracks::Entity>().filter(orm::eq(tracks::Column::id, track_id)).one(state.db);
  if (!track) co_return abort_request(db_query_failed, track.error());
  // The intake can make a track active before any tracks row names it.
  if (!*track) co_return ::http::text(::http::status::service_unavailable, "Any set Track ID should be valid");
  co_return ::http::bytes(write_answer(state, **track), "application/json");
}

}  // namespace api::tv
