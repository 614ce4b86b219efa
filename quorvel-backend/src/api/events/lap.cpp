#include "api/events/records.hpp"
#include "api/events/handlers.hpp"

#include <quorvel_db/entity/cars.hpp>
#include <quorvel_db/entity/driver_car.hpp>
#include <quorvel_db/entity/drivers.hpp>
#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>

#include <algorithm>

namespace entity = quorvel_db::entity;

namespace api::events {

namespace asio = boost::asio;
namespace cars = entity::cars;
namespace drivers = entity::drivers;
namespace driver_car = entity::driver_car;
namespace events = entity::events;
namespace laps = entity::laps;

namespace {

cars::Model car_row(const CarInfo& car) {
  // Every car is stored as a 1:32 car, whatever the block says.
  return {car.id, car.name, std::nullopt, 32, std::nullopt, std::nullopt};
}

drivers::Model driver_row(const DriverInfo& d) {
  std::optional<std::string> style;
  if (d.start_no_text_style) style = std::string(shared_types::display(*d.start_no_text_style));
  return {d.id,
          d.name,
          d.name_short,
          std::nullopt,
          d.start_no,
          d.start_no_color_background,
          d.start_no_color_text,
          d.start_no_color_border,
          std::move(style)};
}

template <class Rows>
auto find_by_id(const Rows& rows, std::int16_t id) {
  return std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
}

template <class Cache>
bool is_cached(const Cache& cache, std::int16_t id) {
  return cache.read([&](const auto& rows) { return find_by_id(rows, id) != rows.end(); });
}

bool has_driver(const events::Model& event, std::int16_t driver) {
  return event.driver_ids &&
         std::find(event.driver_ids->begin(), event.driver_ids->end(), driver) != event.driver_ids->end();
}

// Puts a car or driver that the cache does not hold into the database and the cache. A row
// stored already (by another process, or from outside) is not overwritten: it is loaded and
// cached instead, as if it had been cached from the start.
template <class E, class Cache>
asio::awaitable<Step<>> ensure_stored(const Cache& cache, orm::Db db, typename E::Model row) {
  const std::int16_t id = row.id;
  if (is_cached(cache, id)) co_return Step<>{};
  orm::ActiveModel<typename E::Model> insert(std::move(row));
  auto inserted = co_await orm::insert_or_ignore<E>(db, std::move(insert));
  if (!inserted) co_return abort_request(write_failed, inserted.error());
  std::optional<typename E::Model> stored = std::move(*inserted);
  if (!stored) {
    auto loaded = co_await orm::find<E>().filter(orm::eq(E::Column::id, id)).one(db);
    if (!loaded) co_return abort_request(query_failed, loaded.error());
    if (!*loaded)
      co_return abort_request(std::string(write_failed) + ": the row with id " + std::to_string(id) +
                              " was neither inserted nor found");
    stored = std::move(**loaded);
  }
  cache.write([&](auto& rows) { rows.push_back(std::move(*stored)); });
  co_return Step<>{};
}

// Adds the lap's driver to the current event's driver list when the driver is new to it,
// links the driver's car to the event and announces "added_driver".
asio::awaitable<Step<>> join_event(const AppState& state, orm::Db db, const LapUpdate& lap) {
  const std::int16_t driver = lap.driver_data.id;
  events::Model event = state.current_event.get();
  if (has_driver(event, driver)) co_return Step<>{};

  std::vector<std::int16_t> ids = event.driver_ids.value_or(std::vector<std::int16_t>{});
  ids.push_back(driver);
  const driver_car::Model link{lap.car_data.id, driver, event.id};
  events::ActiveModel change(std::move(event));
  change.set<events::Column::driver_ids>(std::move(ids));
  // The cached row (the stored one), not the posted block.
  auto joining = state.drivers_cache.read([&](const auto& rows) {
    auto it = find_by_id(rows, driver);
    return it == rows.end() ? std::optional<drivers::Model>{} : std::optional<drivers::Model>(*it);
  });

  // Only the car of a driver's first lap in the event is linked; a failed link (the row
  // exists already) is of no consequence.
  (void)co_await orm::insert<driver_car::Entity>(db, driver_car::ActiveModel(link));
  auto updated = co_await orm::update<events::Entity>(db, change);
  if (!updated) co_return abort_request(write_failed, updated.error());
  state.current_event.set(std::move(*updated));
  if (joining) co_return co_await announce(state.io, "added_driver", orm::to_json(*joining));
  co_return Step<>{};
}

// The sectors up to the first absent one; a lap without sector 1 stores its lap time alone.
std::vector<std::int32_t> sector_times(const LapUpdate& lap) {
  std::vector<std::int32_t> out;
  for (const auto& s : {lap.sector_1_raw, lap.sector_2_raw, lap.sector_3_raw}) {
    if (!s) break;
    out.push_back(*s);
  }
  if (out.empty()) out.push_back(lap.laptime_raw);
  return out;
}

// A lap posted again (a client retrying after a lost answer). When the lap is not in the live
// list, the request that stored it ended before it got there (its COMMIT landed, but the
// answer was lost): what that request missed is done now, once. The lap joins the live list,
// and it and the records that name it are announced as after a commit. Either way the
// answer is 409.
asio::awaitable<http::Outcome> complete_stored(const AppState& state, orm::Db db, const LapKey& key) {
  const auto is_key = [&](const laps::Model& l) {
    return l.event_id == key.event && l.lap == key.lap && l.driver_id == key.driver;
  };
  const auto live = [&](const std::vector<laps::Model>& list) { return std::any_of(list.begin(), list.end(), is_key); };
  if (state.current_laps.with(live)) co_return refusals::answer(refusals::lap_stored);
  auto stored = co_await stored_lap(std::move(db), key);
  if (!stored) co_return abort_request(query_failed, stored.error());
  // Gone since the insert found it: there is nothing to complete.
  if (!*stored) co_return refusals::answer(refusals::lap_stored);
  state.current_laps.append((*stored)->lap);
  if (auto sent = co_await announce_stored(state.io, **stored); !sent) co_return sent.error();
  co_return refusals::answer(refusals::lap_stored);
}

// Whether the lap's row is stored, looked up on a connection of its own.
asio::awaitable<orm::Result<bool>> is_stored(const AppState& state, const LapKey& key) {
  auto conn = co_await orm::acquire(state.db, pg::Priority::urgent);
  if (!conn) co_return conn.error();
  auto found = co_await get_lap(orm::Db(*conn), key.event, key.driver, key.lap);
  if (!found) co_return found.error();
  co_return found->has_value();
}

// The intake's connection for the lap with the records loaded on it, after the lap's car and
// driver are stored and the driver has joined the event. When all three are so already,
// nothing is written before the load, which then goes out with the connection's check.
asio::awaitable<Step<pg::PooledConnection>> borrow_for_checks(const AppState& state, const LapUpdate& lap,
                                                              LapRecords& records) {
  if (is_cached(state.cars_cache, lap.car_data.id) && is_cached(state.drivers_cache, lap.driver_data.id) &&
      state.current_event.read([&](const events::Model& e) { return has_driver(e, lap.driver_data.id); }))
    co_return co_await records.borrow_loaded(state.db);
  auto conn = co_await orm::acquire(state.db, pg::Priority::urgent);
  if (!conn) co_return abort_request(query_failed, conn.error());
  orm::Db db(*conn);
  if (auto stored = co_await ensure_stored<cars::Entity>(state.cars_cache, db, car_row(lap.car_data)); !stored)
    co_return stored.error();
  if (auto stored = co_await ensure_stored<drivers::Entity>(state.drivers_cache, db, driver_row(lap.driver_data));
      !stored)
    co_return stored.error();
  if (auto joined = co_await join_event(state, db, lap); !joined) co_return joined.error();
  if (auto loaded = co_await records.load(RecordContext{state, db}); !loaded) co_return loaded.error();
  co_return std::move(*conn);
}

}  // namespace

asio::awaitable<http::Outcome> handle_lap(const AppState& state, const LapUpdate& lap) {
  const std::int16_t track = state.active_track_id.get();
  // Event 0 is the placeholder of an empty events table, or an event that a status change
  // ended: its laps would mix with those of other races under one key, so none is taken.
  const std::int64_t event = state.current_event.read([](const events::Model& e) { return e.id; });
  if (event == 0) co_return refusals::answer(refusals::no_event_open);

  LapRecords records(lap, track, event);
  auto conn = co_await borrow_for_checks(state, lap, records);
  if (!conn) co_return conn.error();
  orm::Db db(*conn);
  const RecordContext ctx{state, db};
  if (auto checked = co_await records.check(ctx); !checked) co_return checked.error();

  // The lap and the records it wins are stored together: a failure before the commit leaves
  // neither (the transaction is rolled back), so a retry stores the lap with its records.
  // Clients hear of them only once they are committed. (A record update that matches no row,
  // its row deleted from outside since the load, does not stop the COMMIT that travels with
  // it: the request fails with the lap stored, and the retry completes it.) BEGIN travels
  // with the lap's insert, and COMMIT with the record writes: the transaction costs no round
  // trip of its own.
  laps::ActiveModel row(laps::Model{event, lap.lap, lap.driver_data.id, sector_times(lap), lap.laptime_raw});
  auto insert = orm::insert_write<laps::Entity>(std::move(row), orm::OnConflict::do_nothing);
  if (!insert) co_return abort_request(insert.error().message());
  auto begun = co_await orm::begin_with(**conn, std::move(*insert));
  if (!begun) co_return abort_request(query_failed, begun.error());
  auto& [tx, inserted] = *begun;
  auto stored = orm::first_row<laps::Model>(inserted);
  if (!stored) co_return abort_request(stored.error().message());
  const LapKey key{event, lap.driver_data.id, lap.lap};
  if (!*stored) co_return co_await complete_stored(state, db, key);
  auto writes = records.writes();
  if (!writes) co_return writes.error();
  if (auto committed = co_await orm::commit_after(tx, std::move(*writes)); !committed) {
    // A COMMIT cut off by its connection (broken, or no answer in time) may have landed all
    // the same. Settled at once on another connection: stored, the lap goes on as committed;
    // not stored, or not to be told, the request fails and the retry settles it.
    if (committed.error().kind != orm::Error::Kind::connection)
      co_return abort_request(query_failed, committed.error());
    conn->release();
    auto found = co_await is_stored(state, key);
    if (!found || !*found) co_return abort_request(query_failed, committed.error());
  }

  const std::string lap_json = orm::to_json(**stored);
  state.current_laps.append(std::move(**stored));
  if (auto sent = co_await announce(state.io, "new_lap", lap_json); !sent) co_return sent.error();
  if (auto sent = co_await records.announce_written(state.io); !sent) co_return sent.error();
  co_return http::empty();
}

}  // namespace api::events
