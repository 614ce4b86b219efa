/*
 * Answers the two track endpoints by joining tracks rows with their events in memory. A single
 * track is read with a second query for its own events; the full list reads all events at once and
 * groups them by track. Both paths end in make_track, which relies on the queries' descending id
 * order for the newest-first events.
 */
#include "api/tracks/tracks.hpp"

#include "api/read/rows.hpp"

#include <quorvel_db/entity/events.hpp>
#include <http/response.hpp>
#include <json/codec.hpp>

#include <algorithm>
#include <map>

namespace entity = quorvel_db::entity;

namespace api::tracks {

namespace asio = boost::asio;
namespace events = entity::events;
namespace tracks_entity = entity::tracks;

void write_json(json::writer& w, const Track& t) { json::write(w, t); }

std::string to_json(const Track& t) { return json::to_string(t); }

// Events keep the order given, while seasons are collected, sorted and stripped of repeats. For
// example, (9, season 3), (7, none), (5, season 3), (4, season 2) gives events 9, 7, 5, 4 and
// seasons 2, 3.
Track make_track(tracks_entity::Model track, const std::vector<TrackEvent>& events) {
  Track t;
  t.events.reserve(events.size());
  for (const auto& [id, season] : events) {
    t.events.push_back(id);
    if (season) t.seasons.push_back(*season);
  }
  std::sort(t.seasons.begin(), t.seasons.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  t.seasons.erase(std::unique(t.seasons.begin(), t.seasons.end()), t.seasons.end());
  t.track = std::move(track);
  return t;
}

namespace {

// The ids and seasons of one track's events, newest first. (Built outside the coroutines:
// GCC 12 does not compile a braced list inside a co_await, see orm/query.hpp.)
orm::Select<events::Entity> events_of(std::int16_t track) {
  auto select = orm::find<events::Entity>();
  select.columns({events::Column::id, events::Column::season_id})
      .filter(orm::eq(events::Column::track_id, track))
      .order_by(events::Column::id, orm::Order::desc);
  return select;
}

// The ids, seasons and tracks of all events, newest first.
orm::Select<events::Entity> all_events() {
  auto select = orm::find<events::Entity>();
  select.columns({events::Column::id, events::Column::season_id, events::Column::track_id})
      .order_by(events::Column::id, orm::Order::desc);
  return select;
}

}  // namespace

asio::awaitable<orm::Result<Track>> get_track_meta(AppState state, tracks_entity::Model track) {
  co_return co_await get_track_meta(state.db, std::move(track));
}

asio::awaitable<orm::Result<Track>> get_track_meta(orm::Db db, tracks_entity::Model track) {
  // The tuple's types must follow the order of the columns selected in events_of; the season is
  // optional because an event may have none.
  auto rows = co_await events_of(track.id).tuples<std::int64_t, std::optional<std::int16_t>>(db);
  if (!rows) co_return rows.error();
  co_return make_track(std::move(track), *rows);
}

asio::awaitable<http::Outcome> get_tracks(AppState state, http::Context&) {
  // Two reads for the whole list: the tracks, then the events of every track at once.
  auto conn = co_await orm::acquire(state.db);
  if (!conn) co_return abort_request(query_failed, conn.error());
  auto all =
      co_await orm::find<tracks_entity::Entity>().order_by(tracks_entity::Column::id, orm::Order::desc).all(*conn);
  if (!all) co_return abort_request(query_failed, all.error());
  auto rows = co_await all_events().tuples<std::int64_t, std::optional<std::int16_t>, std::int16_t>(*conn);
  // Both results are already in memory, so the connection is given up before the grouping and
  // encoding.
  conn->release();
  if (!rows) co_return abort_request(query_failed, rows.error());
  std::map<std::int16_t, std::vector<TrackEvent>> by_track;
  // Rows come by descending id over all tracks, so appending them leaves each track's own list
  // newest first, as make_track needs.
  for (const auto& [id, season, track] : *rows) by_track[track].emplace_back(id, season);
  std::string body;
  // Only an estimate to spare regrowth: 10 tracks with 100 events reserve 2 + 2560 + 2100 = 4662
  // bytes, and a longer body still fits by growing.
  body.reserve(2 + 256 * all->size() + 21 * rows->size());
  json::writer w(body);
  w.begin_array();
  static const std::vector<TrackEvent> none;
  for (tracks_entity::Model& t : *all) {
    // Looked up before `t` is moved from. A track without events gets the shared empty list, and
    // events whose track is not among the rows read are left out.
    auto it = by_track.find(t.id);
    write_json(w, make_track(std::move(t), it == by_track.end() ? none : it->second));
  }
  w.end_array();
  co_return http::json(std::move(body));
}

asio::awaitable<http::Outcome> get_track(AppState state, http::Context& ctx) {
  auto q = http::query::read(track_query, ctx.query());
  if (!q) co_return std::move(q.error());
  auto conn = co_await orm::acquire(state.db);
  if (!conn) co_return abort_request(query_failed, conn.error());
  auto row =
      co_await orm::find<tracks_entity::Entity>().filter(orm::eq(tracks_entity::Column::id, q->track)).one(*conn);
  if (!row) co_return abort_request(query_failed, row.error());
  // The outer test above is for a failed read; this inner one is for a read that worked but found
  // no row.
  if (!*row) co_return http::bare(http::status::not_found, "Not Found");
  // Passing the held connection picks the overload that reads on it, so the request does not wait
  // for a second connection while keeping the first.
  auto track = co_await get_track_meta(*conn, std::move(**row));
  conn->release();
  if (!track) co_return abort_request(query_failed, track.error());
  co_return http::json(to_json(*track));
}

}  // namespace api::tracks
