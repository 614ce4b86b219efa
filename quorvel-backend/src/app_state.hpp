#pragma once

#include "fifo_lock.hpp"
#include "guarded.hpp"
#include "laps_text.hpp"
#include "shared_types/values.hpp"

#include <quorvel_db/entity/cars.hpp>
#include <quorvel_db/entity/drivers.hpp>
#include <quorvel_db/entity/event_state_history.hpp>
#include <quorvel_db/entity/events.hpp>
#include <quorvel_db/entity/laps.hpp>
#include <pg/pg.hpp>
#include <socketio/socketio.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace api {
struct ReadsUnderWay;  // api/reads_under_way.hpp
}  // namespace api

// The live race's laps, and their text as the live-race read sends it. The list changes
// only through set and append, which publish the new text while they hold the list's lock,
// so that the two cannot drift; a reader takes the published text with one atomic load,
// without the lock, and keeps it as long as it needs. Copies share the list and the text.
class LiveLaps {
 public:
  using Rows = std::vector<quorvel_db::entity::laps::Model>;
  using Text = LapsText;

  LiveLaps() : LiveLaps(Rows{}) {}
  explicit LiveLaps(Rows rows);

  // Runs f(const Rows&) under the list's lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) const {
    return rows_.with([&](Rows& rows) -> decltype(auto) { return std::forward<F>(f)(std::as_const(rows)); });
  }
  Rows get() const;

  // Replaces the list, its text written afresh.
  void set(Rows rows) const;
  // Appends a lap; the text shares all but its last chunk with the one before.
  void append(quorvel_db::entity::laps::Model lap) const;

  // The text of the list as it was last changed.
  std::shared_ptr<const Text> text() const { return text_->load(std::memory_order_acquire); }

 private:
  guarded::Mutex<Rows, 3> rows_;
  std::shared_ptr<std::atomic<std::shared_ptr<const Text>>> text_;
};

// The shared server state: the live race, the driver and car caches, the database pool, the
// Socket.IO handle, the intake's lock, thread and count of stored tracks, the side thread, the
// reads that answers share, the threads for long decodes. Every request handler gets a copy;
// copies share all its values.
//
// Each live value sits behind its own blocking lock and is reached through a callable that
// runs under the lock (with / read / write); nothing may wait while holding one. Where two
// locks are held at once they are taken in field order (active_track_id, current_event, ...,
// current_event_state); debug builds check that order. The live laps' text alone is read
// without a lock (LiveLaps::text).
struct AppState {
  guarded::Mutex<std::int16_t, 1> active_track_id;
  guarded::RwLock<quorvel_db::entity::events::Model, 2> current_event;
  LiveLaps current_laps;  // its list behind a lock of rank 3
  guarded::RwLock<std::vector<quorvel_db::entity::drivers::Model>, 4> drivers_cache;
  guarded::RwLock<std::vector<quorvel_db::entity::cars::Model>, 5> cars_cache;
  guarded::Mutex<shared_types::CompactEventState, 6> current_event_state;
  pg::Pool db;
  socketio::SocketIo io;
  // Where the intake's handlers run while another holds intake_lock (the main thread), so
  // that each hands the lock and its connection to the next without waking another thread.
  boost::asio::any_io_executor intake_executor;
  // The four acting intake handlers run one at a time behind it, in arrival order, as they
  // share the live values and the rows they read and write. Held across waits, so it is none
  // of the locks above. Freed with the last copy: a waiter is a suspended handler that holds
  // a copy of its own, so no waiter outlives the lock.
  std::shared_ptr<FifoLock> intake_lock = std::make_shared<FifoLock>();
  // How many tracks rows the intake has stored: answers that share a lookup of the active
  // track (tv_data) began after the same count, so none is given a row read before a track
  // it could know of was stored.
  std::shared_ptr<std::atomic<std::uint64_t>> tracks_stored = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Where the reads that many answers share run (tv_data's lookup of the active track, one
  // season's laps at a time): a thread that serves no connection, so that the database's
  // answer is read as it comes rather than after the answers a worker thread has ready to
  // write. Empty: the executor of the answer that begins the read.
  boost::asio::any_io_executor side_executor;
  // The reads under way that answers share. Their keys count this state's writes, so they
  // belong to it alone: another state, counting from 0 too, would be given its rows.
  std::shared_ptr<api::ReadsUnderWay> reads_under_way;
  // Where decodes too long for an event loop run (a season's laps), so that the loop goes on
  // serving its other sockets meanwhile. The last copy to go stops the pool and joins its
  // threads. A read that hands work to it keeps a copy until it has resumed on its event
  // loop, so that the last copy never goes on one of the pool's threads, which cannot join
  // themselves.
  std::shared_ptr<boost::asio::thread_pool> cpu_pool;
};

// The live status a status row stands for: its `new`, else its `old`, else "ended"; the
// row's time.
shared_types::CompactEventState unwrap_event_state(quorvel_db::entity::event_state_history::Model row);

namespace app_state {

// A failure that ends start-up; `message` (also what()) is what goes to standard error.
struct LoadFailure : std::runtime_error {
  explicit LoadFailure(const std::string& text) : std::runtime_error(text), message(text) {}
  std::string message;
};

// What the loading read from the database, before it is put behind locks.
struct LiveState {
  quorvel_db::entity::events::Model current_event;
  quorvel_db::entity::event_state_history::Model latest_status;
  std::vector<quorvel_db::entity::laps::Model> laps;
  std::vector<quorvel_db::entity::drivers::Model> drivers;
  std::vector<quorvel_db::entity::cars::Model> cars;
};

// Reads the live race from the database. With no tracks row at all it writes "There should
// be a track available" to standard error and goes on with track 0 (tracks come only through
// the intake, so a fresh installation must still start). Throws LoadFailure.
boost::asio::awaitable<LiveState> read_live_state(pg::Pool db);

// The pool of AppState::cpu_pool: a small one beside the worker threads, of two threads.
std::shared_ptr<boost::asio::thread_pool> make_cpu_pool();

// The state built from what was read, with a pool of its own for long decodes.
AppState build(LiveState live, pg::Pool db, socketio::SocketIo io, boost::asio::any_io_executor intake_executor,
               boost::asio::any_io_executor side_executor = {});

}  // namespace app_state
