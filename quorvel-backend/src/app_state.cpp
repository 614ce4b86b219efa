/*
 * Loads the live race from the database at start-up, turns it into the shared server state, and
 * keeps the live laps and their text in step afterwards. read_live_state runs its queries one
 * after another, since the status and laps queries need the event found before them, and gathers
 * the rows in a plain LiveState. build then moves those values behind their locks without querying
 * again.
 */
#include "app_state.hpp"

#include "api/errors.hpp"
#include "api/reads_under_way.hpp"

#include <quorvel_db/entity/tracks.hpp>
#include <orm/orm.hpp>

#include <cstddef>
#include <iostream>
#include <memory>
#include <utility>

namespace entity = quorvel_db::entity;

shared_types::CompactEventState unwrap_event_state(entity::event_state_history::Model row) {
  std::string state;
  if (row.new_)
    state = std::move(*row.new_);
  else if (row.old)
    state = std::move(*row.old);
  else
    state = shared_types::display(shared_types::EventStatus::ended);
  return {row.time, std::move(state)};
}

// text_ holds a null pointer until set publishes the first text, so set must run before the
// constructor ends: append dereferences the loaded text unchecked.
LiveLaps::LiveLaps(Rows rows) : rows_(Rows{}), text_(std::make_shared<std::atomic<std::shared_ptr<const Text>>>()) {
  set(std::move(rows));
}

LiveLaps::Rows LiveLaps::get() const {
  return with([](const Rows& rows) { return rows; });
}

void LiveLaps::set(Rows rows) const {
  rows_.with([&](Rows& live) {
    // Made before rows is moved away and before live changes: if this throws, list and text both
    // stay as they were.
    auto text = std::make_shared<const Text>(rows);
    live = std::move(rows);
    text_->store(std::move(text), std::memory_order_release);
  });
}

void LiveLaps::append(entity::laps::Model lap) const {
  rows_.with([&](Rows& live) {
    // Relaxed is enough here, since set and append store only under this lock. The release store
    // below pairs with the acquire load in text(), which runs without the lock.
    auto text = std::make_shared<const Text>(text_->load(std::memory_order_relaxed)->appended(lap));
    live.push_back(std::move(lap));
    text_->store(std::move(text), std::memory_order_release);
  });
}

namespace app_state {

namespace {

namespace asio = boost::asio;
namespace tracks = entity::tracks;
namespace events = entity::events;
namespace history = entity::event_state_history;

// A list read whose failure leaves the list empty.
template <class E>
asio::awaitable<std::vector<typename E::Model>> all_or_empty(orm::Select<E> select, const pg::Pool& db) {
  auto rows = co_await select.all(db);
  // Unlike the track, event and status queries, which throw LoadFailure, a failed list query lets
  // loading go on without rows.
  if (!rows) co_return std::vector<typename E::Model>{};
  co_return std::move(*rows);
}

}  // namespace

asio::awaitable<LiveState> read_live_state(pg::Pool db) {
  auto newest_track = co_await orm::find<tracks::Entity>().order_by(tracks::Column::id, orm::Order::desc).one(db);
  if (!newest_track) throw LoadFailure{std::string(api::query_failed) + ": " + newest_track.error().message()};
  std::int16_t track_id = 0;
  if (*newest_track) {
    track_id = (*newest_track)->id;
  } else {
    // Tracks are created only by the intake, so a fresh installation has none yet: go on
    // with track 0 until the first track change names a real one.
    std::cerr << "There should be a track available" << std::endl;
  }

  auto newest_event = co_await orm::find<events::Entity>().order_by(events::Column::id, orm::Order::desc).one(db);
  if (!newest_event) throw LoadFailure{newest_event.error().message()};
  LiveState live;
  if (*newest_event)
    live.current_event = std::move(**newest_event);
  else
    live.current_event = events::Model{0, "", "", track_id, std::nullopt, std::nullopt};
  const std::int64_t event_id = live.current_event.id;

  auto latest = co_await orm::find<history::Entity>()
                    .filter(orm::eq(history::Column::event_id, event_id))
                    .order_by(history::Column::time, orm::Order::desc)
                    .one(db);
  if (!latest) throw LoadFailure{latest.error().message()};
  const bool recorded = latest->has_value();
  if (recorded)
    live.latest_status = std::move(**latest);
  else
    live.latest_status = history::Model{event_id, event_id, std::nullopt,
                                        std::string(shared_types::display(shared_types::EventStatus::ended))};

  // Filtered by the event_id copied above: for event 7 whose latest row has "ended" as new_, the
  // laps of 7 are loaded although current_event.id ends up 0.
  live.laps = co_await all_or_empty(
      orm::find<entity::laps::Entity>().filter(orm::eq(entity::laps::Column::event_id, event_id)), db);
  // An event that a status change ended (its latest status row says so) stays ended: it is
  // closed in memory as the end left it, with its laps and the id 0. An event without a
  // status row is still open, whatever state the fallback row shows.
  if (recorded && live.latest_status.new_ == shared_types::display(shared_types::EventStatus::ended))
    live.current_event.id = 0;
  live.drivers = co_await all_or_empty(orm::find<entity::drivers::Entity>(), db);
  live.cars = co_await all_or_empty(orm::find<entity::cars::Entity>(), db);
  co_return live;
}

std::shared_ptr<asio::thread_pool> make_cpu_pool() {
  constexpr std::size_t threads = 2;
  return std::make_shared<asio::thread_pool>(threads);
}

AppState build(LiveState live, pg::Pool db, socketio::SocketIo io, boost::asio::any_io_executor intake_executor,
               boost::asio::any_io_executor side_executor) {
  // The active track follows the event, not the newest track: with the event on track 2 and the
  // newest tracks row 5, it is 2. Copied out first because current_event is moved from below.
  const std::int16_t track = live.current_event.track_id;
  // intake_lock and tracks_stored are not named here, so their default initialisers give each
  // built state its own lock and a count of 0.
  return AppState{
      .active_track_id = decltype(AppState::active_track_id)(track),
      .current_event = decltype(AppState::current_event)(std::move(live.current_event)),
      .current_laps = LiveLaps(std::move(live.laps)),
      .drivers_cache = decltype(AppState::drivers_cache)(std::move(live.drivers)),
      .cars_cache = decltype(AppState::cars_cache)(std::move(live.cars)),
      .current_event_state = decltype(AppState::current_event_state)(unwrap_event_state(std::move(live.latest_status))),
      .db = std::move(db),
      .io = std::move(io),
      .intake_executor = std::move(intake_executor),
      .side_executor = std::move(side_executor),
      .reads_under_way = std::make_shared<api::ReadsUnderWay>(),
      .cpu_pool = make_cpu_pool(),
  };
}

}  // namespace app_state
