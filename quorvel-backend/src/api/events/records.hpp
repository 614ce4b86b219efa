#pragma once

#include "api/errors.hpp"
#include "api/events/envelope.hpp"
#include "app_state.hpp"

#include <quorvel_db/entity/driver_best.hpp>
#include <quorvel_db/entity/event_best.hpp>
#include <quorvel_db/entity/laps.hpp>
#include <quorvel_db/entity/track_best.hpp>
#include <orm/orm.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Best-time records of a lap: the whole lap (slot 0) and each sector it carries (slots 1 to
// 3), each against the record of the track, of the event and of the driver on the track in
// the event. A record is judged by the times of the lap it references; a strictly smaller
// time wins, a tie keeps the holder, and an empty slot is founded by the lap. A lap's time
// that is not positive (0, or negative) is no real time: it neither wins nor founds its slot.
namespace api::events {

// The key of a record in the map: its slot (0 the lap, 1 to 3 the sectors) and where it comes
// from: a loaded row (updated when beaten) or a row founded by this lap (inserted). A loaded
// row whose sector lies outside 0 to 3 sits under {0, founded} and is never compared or
// written. Loaded keys order before founded ones.
struct BestSlot {
  std::uint8_t slot = 0;
  bool founded = false;

  bool operator==(const BestSlot&) const = default;
  friend bool operator<(const BestSlot& a, const BestSlot& b) {
    return a.founded != b.founded ? b.founded : a.slot < b.slot;
  }
};

// A record row with its change record (which columns a write sends).
template <class M>
using RecordMap = std::map<BestSlot, std::pair<M, orm::ActiveModel<M>>>;

using TrackRecords = RecordMap<quorvel_db::entity::track_best::Model>;
using EventRecords = RecordMap<quorvel_db::entity::event_best::Model>;
using DriverRecords = RecordMap<quorvel_db::entity::driver_best::Model>;

// A lap named by a record: (event, driver, lap number).
struct LapKey {
  std::int64_t event;
  std::int16_t driver;
  std::int16_t lap;
  bool operator==(const LapKey&) const = default;
};

// Laps read ahead for the checks, with what each lookup found.
using ReadAhead = std::vector<std::pair<LapKey, orm::Result<std::optional<quorvel_db::entity::laps::Model>>>>;

// Where the record steps of one lap run: the shared state, the handler's connection and the
// laps read ahead (a lap not among them is looked up when needed).
struct RecordContext {
  const AppState& state;
  orm::Db db;
  const ReadAhead* read_ahead = nullptr;
};

// The laps row of (event, driver, lap number), if stored.
boost::asio::awaitable<orm::Result<std::optional<quorvel_db::entity::laps::Model>>> get_lap(orm::Db db,
                                                                                            std::int64_t event,
                                                                                            std::int16_t driver,
                                                                                            std::int16_t lap);

// A stored lap with the records that name it, each scope's by track and sector.
struct StoredLap {
  quorvel_db::entity::laps::Model lap;
  std::vector<quorvel_db::entity::track_best::Model> track;
  std::vector<quorvel_db::entity::event_best::Model> event;
  std::vector<quorvel_db::entity::driver_best::Model> driver;
};

// The laps row of `key` and the records that name it, read in one round trip; nullopt when
// the lap is not stored.
boost::asio::awaitable<orm::Result<std::optional<StoredLap>>> stored_lap(orm::Db db, const LapKey& key);

// Announces "new_lap" and the records of a stored lap in the order a lap's own go out:
// "track_best", "event_best", "driver_best_event", each by sector.
boost::asio::awaitable<Step<>> announce_stored(const socketio::SocketIo& io, const StoredLap& stored);

// The record steps of one lap around the storing of its row: load the three scopes' rows,
// run the checks (before the lap row is stored), write every won or founded record in the
// lap's transaction (after the lap row, with its COMMIT), and announce them once committed.
class LapRecords {
 public:
  LapRecords(const LapUpdate& lap, std::int16_t track, std::int64_t event) : lap_(lap), track_(track), event_(event) {}

  // The rows of the track, of the event, and of the lap's driver on the track in the event.
  boost::asio::awaitable<Step<>> load(RecordContext ctx);
  // A connection borrowed for the intake with load() done on it, its selects sent with the
  // connection's check.
  boost::asio::awaitable<Step<pg::PooledConnection>> borrow_loaded(const pg::Pool& pool);
  // Slot 0, then each sector up to the first one the lap does not carry (a sector carried
  // with a time that is not positive does not end them: it only competes nowhere); per slot
  // the track, event and driver scopes.
  boost::asio::awaitable<Step<>> check(RecordContext ctx);
  // The writes of every won or founded record: track scope first, then event, then driver,
  // each in slot order.
  Step<std::vector<orm::Write>> writes();
  // Announces the records writes() stored, in the same order ("track_best", "event_best",
  // "driver_best_event").
  boost::asio::awaitable<Step<>> announce_written(socketio::SocketIo io) const;

 private:
  auto selects() const;
  template <class Loaded>
  Step<> fill_loaded(Loaded loaded);

  const LapUpdate& lap_;
  std::int16_t track_;
  std::int64_t event_;
  TrackRecords track_map_;
  EventRecords event_map_;
  DriverRecords driver_map_;
  std::vector<BestSlot> new_fastest_track_;
  std::vector<BestSlot> new_fastest_event_;
  std::vector<BestSlot> new_fastest_driver_;
};

}  // namespace api::events
