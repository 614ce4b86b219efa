#include "api/events/records.hpp"

#include "api/events/handlers.hpp"

namespace entity = quorvel_db::entity;

namespace api::events {

namespace asio = boost::asio;
namespace laps = entity::laps;
namespace track_best = entity::track_best;
namespace event_best = entity::event_best;
namespace driver_best = entity::driver_best;

namespace {

// Writes a won column into the map's row and marks it set in the change record.
template <auto Column, class M, class T>
void put(T& field, orm::ActiveModel<M>& change, T value) {
  field = value;
  change.template set<Column>(value);
}

// What differs between the three scopes.
struct TrackScope {
  using Entity = track_best::Entity;
  using Model = track_best::Model;
  static constexpr const char* announcement = "track_best";
  static constexpr const char* invariant = "new_fastest_track entries should always be keys on track_best";
  static constexpr bool has_track = true;

  static Model found(std::int16_t track, std::int16_t sector, std::int64_t event, const LapUpdate& lap,
                     std::int32_t time) {
    return {track, sector, event, lap.lap, lap.driver_data.id, time};
  }
  static void win(Model& row, orm::ActiveModel<Model>& change, std::int64_t event, const LapUpdate& lap,
                  std::int32_t time) {
    put<track_best::Column::event>(row.event, change, event);
    put<track_best::Column::lap>(row.lap, change, lap.lap);
    put<track_best::Column::driver>(row.driver, change, lap.driver_data.id);
    put<track_best::Column::time>(row.time, change, time);
  }
};

struct EventScope {
  using Entity = event_best::Entity;
  using Model = event_best::Model;
  static constexpr const char* announcement = "event_best";
  static constexpr const char* invariant = "new_fastest_event entries should always be keys on event_best";
  static constexpr bool has_track = false;

  static Model found(std::int16_t, std::int16_t sector, std::int64_t event, const LapUpdate& lap, std::int32_t time) {
    return {event, sector, lap.lap, lap.driver_data.id, time};
  }
  static void win(Model& row, orm::ActiveModel<Model>& change, std::int64_t, const LapUpdate& lap, std::int32_t time) {
    put<event_best::Column::lap>(row.lap, change, lap.lap);
    put<event_best::Column::driver>(row.driver, change, lap.driver_data.id);
    put<event_best::Column::time>(row.time, change, time);
  }
};

struct DriverScope {
  using Entity = driver_best::Entity;
  using Model = driver_best::Model;
  static constexpr const char* announcement = "driver_best_event";
  static constexpr const char* invariant = "new_fastest_driver entries should always be keys on driver_best";
  static constexpr bool has_track = true;

  static Model found(std::int16_t track, std::int16_t sector, std::int64_t event, const LapUpdate& lap,
                     std::int32_t time) {
    return {track, sector, lap.driver_data.id, event, lap.lap, time};
  }
  static void win(Model& row, orm::ActiveModel<Model>& change, std::int64_t event, const LapUpdate& lap,
                  std::int32_t time) {
    put<driver_best::Column::event>(row.event, change, event);
    put<driver_best::Column::lap>(row.lap, change, lap.lap);
    put<driver_best::Column::time>(row.time, change, time);
  }
};

// The lap's time in a slot: the lap time, or the time of a sector it carries.
std::optional<std::int32_t> slot_value(const LapUpdate& lap, int slot) {
  switch (slot) {
    case 0: return lap.laptime_raw;
    case 1: return lap.sector_1_raw;
    case 2: return lap.sector_2_raw;
    case 3: return lap.sector_3_raw;
    default: return std::nullopt;
  }
}

// A time that is not positive is not a real time: the lap keeps it (stored, announced and
// listed as posted), but it never competes for the slot's record.
bool competes(std::int32_t time) { return time > 0; }

// The referenced lap's time in a slot. A sector list too short for the slot (a row written
// from outside) holds no comparable time.
std::optional<std::int32_t> referenced_value(const laps::Model& lap, int slot) {
  if (slot == 0) return lap.total_time;
  if (static_cast<std::size_t>(slot) <= lap.sector_times.size()) return lap.sector_times[slot - 1];
  return std::nullopt;
}

BestSlot loaded_key(std::int16_t sector) {
  const auto s = static_cast<std::uint16_t>(sector);
  return s <= 3 ? BestSlot{static_cast<std::uint8_t>(s), false} : BestSlot{0, true};
}

orm::Select<laps::Entity> lap_lookup(const LapKey& key) {
  return orm::find<laps::Entity>()
      .filter(orm::eq(laps::Column::event_id, key.event))
      .filter(orm::eq(laps::Column::driver_id, key.driver))
      .filter(orm::eq(laps::Column::lap, key.lap));
}

// The referenced lap: read ahead with the others when the handler did, else looked up now.
asio::awaitable<orm::Result<std::optional<laps::Model>>> referenced_lap(RecordContext ctx, std::int64_t event,
                                                                        std::int16_t driver, std::int16_t lap) {
  const LapKey key{event, driver, lap};
  if (ctx.read_ahead) {
    for (const auto& [k, found] : *ctx.read_ahead)
      if (k == key) co_return found;
  }
  co_return co_await get_lap(ctx.db, event, driver, lap);
}

// The check of one slot (0 to 3) in one scope: compares the lap with the record of the slot,
// or founds it; a won or founded slot is changed in the map and its key appended to `list`.
// A slot the lap does not carry, or whose time is not positive, is left alone.
template <class Scope>
asio::awaitable<Step<>> check_record(int slot, RecordMap<typename Scope::Model>& map, const LapUpdate& lap,
                                     std::int64_t event, std::vector<BestSlot>& list, RecordContext ctx) {
  const std::optional<std::int32_t> value = slot_value(lap, slot);
  if (!value || !competes(*value)) co_return Step<>{};
  const BestSlot key{static_cast<std::uint8_t>(slot), false};
  if (auto it = map.find(key); it != map.end()) {
    auto& [row, change] = it->second;
    auto held = co_await referenced_lap(ctx, row.event, row.driver, row.lap);
    if (!held) co_return abort_request(query_failed, held.error());
    if (!*held) co_return abort_request("if ids are set the lap should exist");
    const std::optional<std::int32_t> record = referenced_value(**held, slot);
    // A record without a comparable time cannot stand against a lap that has one.
    if (record && *value >= *record) co_return Step<>{};
    Scope::win(row, change, event, lap, *value);
    list.push_back(key);
    co_return Step<>{};
  }
  std::int16_t track = 0;
  if constexpr (Scope::has_track) track = ctx.state.active_track_id.get();
  typename Scope::Model row = Scope::found(track, static_cast<std::int16_t>(slot), event, lap, *value);
  const BestSlot founded{static_cast<std::uint8_t>(slot), true};
  map.insert_or_assign(founded, std::pair{row, orm::ActiveModel<typename Scope::Model>(row)});
  list.push_back(founded);
  co_return Step<>{};
}

// Puts a scope's loaded rows into its map.
template <class Scope>
Step<> fill(orm::Result<std::vector<typename Scope::Model>> rows, RecordMap<typename Scope::Model>& map) {
  if (!rows) return abort_request(query_failed, rows.error());
  for (auto& row : *rows) {
    const BestSlot key = loaded_key(row.sector);
    map.insert_or_assign(key, std::pair{row, orm::ActiveModel<typename Scope::Model>(row)});
  }
  return {};
}

// Appends the writes of a scope's won or founded records to `out`.
template <class Scope>
Step<> scope_writes(const std::vector<BestSlot>& list, RecordMap<typename Scope::Model>& map,
                    std::vector<orm::Write>& out) {
  for (const BestSlot key : list) {
    auto it = map.find(key);
    if (it == map.end()) return abort_request(Scope::invariant);
    auto& [row, change] = it->second;
    auto write = key.founded ? orm::insert_write<typename Scope::Entity>(orm::ActiveModel<typename Scope::Model>(row))
                             : orm::update_write<typename Scope::Entity>(change);
    if (!write) return abort_request(query_failed, write.error());
    out.push_back(std::move(*write));
  }
  return {};
}

// Every key of the list was written (scope_writes), so each is in the map.
template <class Scope>
asio::awaitable<Step<>> announce_scope(const std::vector<BestSlot>& list, const RecordMap<typename Scope::Model>& map,
                                       const socketio::SocketIo& io) {
  for (const BestSlot key : list) {
    if (auto sent = co_await announce(io, Scope::announcement, orm::to_json(map.at(key).first)); !sent) co_return sent;
  }
  co_return Step<>{};
}

}  // namespace

asio::awaitable<orm::Result<std::optional<laps::Model>>> get_lap(orm::Db db, std::int64_t event, std::int16_t driver,
                                                                 std::int16_t lap) {
  return lap_lookup({event, driver, lap}).one(std::move(db));
}

asio::awaitable<orm::Result<std::optional<StoredLap>>> stored_lap(orm::Db db, const LapKey& key) {
  auto [lap, track, event, driver] = co_await orm::all_of(
      std::move(db), lap_lookup(key),
      orm::find<track_best::Entity>()
          .filter(orm::eq(track_best::Column::event, key.event))
          .filter(orm::eq(track_best::Column::driver, key.driver))
          .filter(orm::eq(track_best::Column::lap, key.lap))
          .order_by(track_best::Column::track, orm::Order::asc)
          .order_by(track_best::Column::sector, orm::Order::asc),
      orm::find<event_best::Entity>()
          .filter(orm::eq(event_best::Column::event, key.event))
          .filter(orm::eq(event_best::Column::driver, key.driver))
          .filter(orm::eq(event_best::Column::lap, key.lap))
          .order_by(event_best::Column::sector, orm::Order::asc),
      orm::find<driver_best::Entity>()
          .filter(orm::eq(driver_best::Column::event, key.event))
          .filter(orm::eq(driver_best::Column::driver, key.driver))
          .filter(orm::eq(driver_best::Column::lap, key.lap))
          .order_by(driver_best::Column::track, orm::Order::asc)
          .order_by(driver_best::Column::sector, orm::Order::asc));
  if (!lap) co_return lap.error();
  if (!track) co_return track.error();
  if (!event) co_return event.error();
  if (!driver) co_return driver.error();
  if (lap->empty()) co_return std::nullopt;
  co_return StoredLap{std::move(lap->front()), std::move(*track), std::move(*event), std::move(*driver)};
}

asio::awaitable<Step<>> announce_stored(const socketio::SocketIo& io, const StoredLap& stored) {
  if (auto sent = co_await announce(io, "new_lap", orm::to_json(stored.lap)); !sent) co_return sent;
  for (const auto& row : stored.track)
    if (auto sent = co_await announce(io, TrackScope::announcement, orm::to_json(row)); !sent) co_return sent;
  for (const auto& row : stored.event)
    if (auto sent = co_await announce(io, EventScope::announcement, orm::to_json(row)); !sent) co_return sent;
  for (const auto& row : stored.driver)
    if (auto sent = co_await announce(io, DriverScope::announcement, orm::to_json(row)); !sent) co_return sent;
  co_return Step<>{};
}

// The selects of load(): the rows of the track, of the event, and of the lap's driver on the
// track in the event.
auto LapRecords::selects() const {
  return std::tuple{orm::find<track_best::Entity>().filter(orm::eq(track_best::Column::track, track_)),
                    orm::find<event_best::Entity>().filter(orm::eq(event_best::Column::event, event_)),
                    orm::find<driver_best::Entity>()
                        .filter(orm::eq(driver_best::Column::driver, lap_.driver_data.id))
                        .filter(orm::eq(driver_best::Column::track, track_))
                        .filter(orm::eq(driver_best::Column::event, event_))};
}

template <class Loaded>
Step<> LapRecords::fill_loaded(Loaded loaded) {
  auto& [track, event, driver] = loaded;
  if (auto filled = fill<TrackScope>(std::move(track), track_map_); !filled) return filled;
  if (auto filled = fill<EventScope>(std::move(event), event_map_); !filled) return filled;
  return fill<DriverScope>(std::move(driver), driver_map_);
}

asio::awaitable<Step<>> LapRecords::load(RecordContext ctx) {
  // The three selects are sent at once; the server still runs them one after the other.
  const auto each = selects();
  auto loaded = co_await std::apply([&](const auto&... s) { return orm::all_of(ctx.db, s...); }, each);
  co_return fill_loaded(std::move(loaded));
}

asio::awaitable<Step<pg::PooledConnection>> LapRecords::borrow_loaded(const pg::Pool& pool) {
  const auto each = selects();
  auto got = co_await std::apply(
      [&](const auto&... s) { return orm::acquire_with(pool, pg::Priority::urgent, s...); }, each);
  if (!got) co_return abort_request(query_failed, got.error());
  if (auto filled = fill_loaded(std::move(got->second)); !filled) co_return filled.error();
  co_return std::move(got->first);
}

asio::awaitable<Step<>> LapRecords::check(RecordContext ctx) {
  // The laps the checks will compare with are read ahead in one round trip: for every slot
  // the lap competes in, the lap each scope's record of that slot references.
  ReadAhead read_ahead;
  std::vector<orm::Select<laps::Entity>> lookups;
  auto want = [&](const auto& map, int slot) {
    auto it = map.find(BestSlot{static_cast<std::uint8_t>(slot), false});
    if (it == map.end()) return;
    const auto& row = it->second.first;
    const LapKey key{row.event, row.driver, row.lap};
    for (const auto& [k, unused] : read_ahead)
      if (k == key) return;
    read_ahead.emplace_back(key, std::optional<laps::Model>{});
    lookups.push_back(lap_lookup(key));
  };
  for (int slot = 0; slot <= 3 && slot_value(lap_, slot); ++slot) {
    if (!competes(*slot_value(lap_, slot))) continue;
    want(track_map_, slot);
    want(event_map_, slot);
    want(driver_map_, slot);
  }
  if (!lookups.empty()) {
    auto found = co_await orm::one_each(ctx.db, lookups);
    for (std::size_t i = 0; i < found.size(); ++i) read_ahead[i].second = std::move(found[i]);
    ctx.read_ahead = &read_ahead;
  }

  for (int slot = 0; slot <= 3; ++slot) {
    if (!slot_value(lap_, slot)) break;  // the first absent sector ends the checks
    if (auto checked = co_await check_record<TrackScope>(slot, track_map_, lap_, event_, new_fastest_track_, ctx);
        !checked)
      co_return checked;
    if (auto checked = co_await check_record<EventScope>(slot, event_map_, lap_, event_, new_fastest_event_, ctx);
        !checked)
      co_return checked;
    if (auto checked = co_await check_record<DriverScope>(slot, driver_map_, lap_, event_, new_fastest_driver_, ctx);
        !checked)
      co_return checked;
  }
  co_return Step<>{};
}

Step<std::vector<orm::Write>> LapRecords::writes() {
  std::vector<orm::Write> out;
  if (auto added = scope_writes<TrackScope>(new_fastest_track_, track_map_, out); !added) return added.error();
  if (auto added = scope_writes<EventScope>(new_fastest_event_, event_map_, out); !added) return added.error();
  if (auto added = scope_writes<DriverScope>(new_fastest_driver_, driver_map_, out); !added) return added.error();
  return out;
}

asio::awaitable<Step<>> LapRecords::announce_written(socketio::SocketIo io) const {
  if (auto sent = co_await announce_scope<TrackScope>(new_fastest_track_, track_map_, io); !sent) co_return sent;
  if (auto sent = co_await announce_scope<EventScope>(new_fastest_event_, event_map_, io); !sent) co_return sent;
  co_return co_await announce_scope<DriverScope>(new_fastest_driver_, driver_map_, io);
}

}  // namespace api::events
