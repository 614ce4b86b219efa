#include "api/events/alias.hpp"
#include "api/events/handlers.hpp"

#include <quorvel_db/entity/event_state_history.hpp>
#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/seasons.hpp>
#include <quorvel_db/entity/tracks.hpp>

#include <cctype>

namespace entity = quorvel_db::entity;

namespace api::events {

namespace asio = boost::asio;
namespace events = entity::events;
namespace history = entity::event_state_history;
namespace seasons = entity::seasons;
namespace tracks = entity::tracks;
using shared_types::CompactEventState;
using shared_types::EventStatus;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The events row of a new event, in no season; nullopt when its id is no instant of the
// calendar.
std::optional<events::Model> new_event(shared_types::EventType type, std::int64_t id, std::int16_t track) {
  auto alias = new_event_alias(type, id);
  if (!alias) return std::nullopt;
  return events::Model{id, std::move(*alias), lower(shared_types::display(type)), track, std::nullopt, std::nullopt};
}

// The answer to an events row that the table's keys refuse, or nullopt for any other
// failure. The insert decides (not a read before it), so that of two starts racing for one
// id only one is stored. The key names are PostgreSQL's own, except for the key to tracks in
// databases that an earlier build of this server created from the entities.
std::optional<http::Response> refused_event(const orm::Error& e) {
  if (e.kind != orm::Error::Kind::execution) return std::nullopt;
  if (e.sqlstate == "23505" && e.constraint == "events_pkey")
    return refusals::answer(refusals::event_stored);
  if (e.sqlstate == "23503" && (e.constraint == "fk-events-track_id" || e.constraint == "events_track_id_fkey"))
    return refusals::answer(refusals::track_not_stored);
  return std::nullopt;
}

// 422 for an instant that no calendar date names, so that the event it would open has no
// name; `field` is the member that holds it. Checked before anything is read or written.
http::Response outside_calendar(std::string_view field) {
  return http::text(http::status::unprocessable_entity,
                    std::string(field) + ": outside the calendar (Unix milliseconds from " +
                        std::to_string(first_calendar_instant) + " to " + std::to_string(last_calendar_instant) + ")");
}

// Stores a new event, makes it the current one with the state "prepare_for_start" and an
// empty lap list, and then announces it. An id stored already, or a track without a tracks
// row, is answered 409 with nothing written, changed or announced.
asio::awaitable<http::Outcome> open_event(const AppState& state, orm::Db db, events::Model row,
                                            bool move_active_track) {
  auto stored = co_await orm::insert<events::Entity>(db, events::ActiveModel(std::move(row)));
  if (!stored) {
    if (auto refused = refused_event(stored.error())) co_return std::move(*refused);
    co_return abort_request(stored.error().message());
  }
  state.current_event_state.set(
      CompactEventState{stored->id, std::string(shared_types::display(EventStatus::prepare_for_start))});
  if (move_active_track) state.active_track_id.set(stored->track_id);
  state.current_event.set(*stored);
  state.current_laps.set({});
  if (auto sent = co_await announce(state.io, "new_event", orm::to_json(*stored)); !sent) co_return sent.error();
  co_return http::empty();
}

// The answer to a status row that the table's primary key refuses: a row of that event at
// that instant is stored already (race control retrying a change whose answer it lost, or
// another change at the same instant). nullopt for any other failure. The key's name is this
// server's own or, in tables that an older build created and the migrations kept,
// PostgreSQL's own.
std::optional<http::Response> refused_status(const orm::Error& e) {
  if (e.kind == orm::Error::Kind::execution && e.sqlstate == "23505" &&
      (e.constraint == "pk-event_state_history" || e.constraint == "event_state_history_pkey"))
    return refusals::answer(refusals::status_stored);
  return std::nullopt;
}

// Stores a status row of the current event, then makes `live` the live status (and, when
// the event ends, closes it in memory) and announces it. A row of the event at that instant
// stored already is answered 409 with nothing changed or announced.
asio::awaitable<http::Outcome> record_status(const AppState& state, orm::Db db, history::Model row,
                                               CompactEventState live, bool ends_event) {
  auto stored = co_await orm::insert<history::Entity>(db, history::ActiveModel(std::move(row)));
  if (!stored) {
    if (auto refused = refused_status(stored.error())) co_return std::move(*refused);
    co_return abort_request(stored.error().message());
  }
  const std::string json = shared_types::to_json(live);
  state.current_event_state.set(std::move(live));
  // Only in memory: the events row keeps its id.
  if (ends_event) state.current_event.write([](events::Model& e) { e.id = 0; });
  if (auto sent = co_await announce(state.io, "event_state", json); !sent) co_return sent.error();
  co_return http::empty();
}

std::optional<std::string> status_name(const std::optional<EventStatus>& s) {
  if (!s) return std::nullopt;
  return lower(shared_types::display(*s));
}

}  // namespace

asio::awaitable<http::Outcome> handle_event_start(const AppState& state, const EventInfo& info) {
  auto row = new_event(info.type, info.event_id, info.track.id);
  if (!row) co_return outside_calendar("event_id");

  auto conn = co_await orm::acquire(state.db, pg::Priority::urgent);
  if (!conn) co_return abort_request(query_failed, conn.error());
  orm::Db db(*conn);

  // When several seasons hold the instant, the first the database returns.
  auto season =
      co_await orm::find<seasons::Entity>()
          .filter(orm::le(seasons::Column::start_date, info.event_id))
          .filter(orm::ge(seasons::Column::end_date, info.event_id) || orm::is_null(seasons::Column::end_date))
          .one(db);
  if (!season) co_return abort_request(query_failed, season.error());
  if (*season) row->season_id = (*season)->id;
  co_return co_await open_event(state, db, std::move(*row), true);
}

asio::awaitable<http::Outcome> handle_status_change(const AppState& state, const EventStatusChange& change,
                                                      std::int64_t time) {
  const std::int64_t current = state.current_event.read([](const events::Model& e) { return e.id; });
  const bool opens_practice = !change.old && change.new_ && !(change.event_id && *change.event_id == current);
  // Ending or recording a status writes a history row of the current event; with none open
  // (id 0) that row has no event to belong to, so nothing is written, announced or changed.
  if (!opens_practice && current == 0) co_return refusals::answer(refusals::no_event_open);

  // A status for an event other than the current one opens a practice at `time`; the posted
  // status itself is not recorded.
  std::optional<events::Model> practice;
  if (opens_practice) {
    practice = new_event(shared_types::EventType::practice, time, state.active_track_id.get());
    if (!practice) co_return outside_calendar("time");
  }

  auto conn = co_await orm::acquire(state.db, pg::Priority::urgent);
  if (!conn) co_return abort_request(query_failed, conn.error());
  orm::Db db(*conn);

  if (practice) co_return co_await open_event(state, db, std::move(*practice), false);

  const std::string ended(shared_types::display(EventStatus::ended));
  if (change.old && !change.new_) {
    // The event ends; the status it ends from is the live one, not the posted `old`.
    history::Model row = state.current_event.read([&](const events::Model& e) {
      const std::string from = state.current_event_state.with([](const CompactEventState& s) { return s.state; });
      return history::Model{e.id, time, lower(from), ended};
    });
    CompactEventState live{time, ended};
    co_return co_await record_status(state, db, std::move(row), std::move(live), true);
  }

  history::Model row{current, time, status_name(change.old), status_name(change.new_)};
  CompactEventState live{time, change.new_  ? std::string(shared_types::display(*change.new_))
                               : change.old ? std::string(shared_types::display(*change.old))
                                            : ended};
  co_return co_await record_status(state, db, std::move(row), std::move(live), false);
}

asio::awaitable<http::Outcome> handle_active_track(const AppState& state, const TrackInfo& track) {
  auto conn = co_await orm::acquire(state.db, pg::Priority::urgent);
  if (!conn) co_return abort_request(track_or_event_step_failed, conn.error());
  orm::Db db(*conn);

  auto found = co_await orm::find<tracks::Entity>().filter(orm::eq(tracks::Column::id, track.id)).one(db);
  if (!found) co_return abort_request(track_or_event_step_failed, found.error());
  // A known track is never changed, whatever the client now calls it.
  if (!*found) {
    tracks::Model row{track.id, track.name, track.name_short, track.length, std::nullopt, track.track_svg};
    auto stored = co_await orm::insert<tracks::Entity>(db, tracks::ActiveModel(std::move(row)));
    if (!stored) co_return abort_request(track_or_event_step_failed, stored.error());
    state.tracks_stored->fetch_add(1);
  }
  if (auto sent = co_await announce(state.io, "new_track", std::to_string(track.id)); !sent) co_return sent.error();
  // The events row keeps its track; only the live event moves.
  state.active_track_id.with([&](std::int16_t& active) {
    active = track.id;
    state.current_event.write([&](events::Model& e) { e.track_id = track.id; });
  });
  co_return http::empty();
}

}  // namespace api::events
