/*
 * Checks how the live state is read from the database at start-up and turned into the application
 * state. The fixture migrates a test database, a test fills or damages its tables with SQL, load()
 * reads them, and app_state::build makes an AppState from the result. Covered are the choice of
 * the current event with its status and laps, the values used when rows are missing, and the line
 * between read errors that leave a list empty and those that end in LoadFailure.
 */
#include "app_state.hpp"
#include "drive.hpp"

#include <quorvel_db/migration/migrator.hpp>
#include <testsupport/pg_cluster.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace entity = quorvel_db::entity;

namespace asio = boost::asio;
using entity::event_state_history::Model;

namespace {

// The tests insert fixed ids, and one expects no tracks at all, so each needs tables without rows
// from another test.
class LiveStateTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    pool_ = drive(ioc_, pg::Pool::create(ioc_.get_executor(), params()));
    // The migrations create the tables that the tests fill. A failed assertion in SetUp makes
    // GoogleTest skip the test body, so no test runs on a half-built schema.
    auto migrated = drive(ioc_, quorvel_db::migration::Migrator::up(*pool_));
    ASSERT_TRUE(migrated) << migrated.error().message();
  }

  // Queries the database anew on each call, so a test can alter tables and load again.
  app_state::LiveState load() { return drive(ioc_, app_state::read_live_state(*pool_)); }

  // The loading's failure message, or "" when it succeeded.
  std::string load_failure() {
    // Only LoadFailure is turned into text; another exception type would escape and fail the test.
    try {
      load();
    } catch (const app_state::LoadFailure& f) {
      return f.message;
    }
    return "";
  }

  asio::io_context ioc_;
  std::optional<pg::Pool> pool_;
};

}  // namespace

TEST(UnwrapEventState, NewElseOldElseEnded) {
  struct Case {
    std::optional<std::string> old, new_;
    const char* want;
  };
  const Case cases[] = {
      {"running", "suspended", "suspended"},        {std::nullopt, "starting", "starting"},
      {"running", std::nullopt, "running"},         {std::nullopt, std::nullopt, "ended"},
      {std::nullopt, "yellow flag", "yellow flag"},  // stored text is taken unchanged
  };
  for (const Case& c : cases) {
    // The event id 42 does not appear in the result, and the time -5 passes through unchanged. The
    // first case, with old "running" and new "suspended", gives {-5, "suspended"}.
    auto s = unwrap_event_state(Model{42, -5, c.old, c.new_});
    EXPECT_EQ(s, (shared_types::CompactEventState{-5, c.want}));
  }
}

TEST_F(LiveStateTest, NewestEventItsLatestStatusAndItsLaps) {
  // The rows are arranged so that wrong choices show. The status rows of the new event are
  // inserted with times 10, 30, 20, so the latest is neither first nor last, and the old event has
  // a later one at 99. The newest event lies on track 3 although track 5 exists.
  run(R"(
    INSERT INTO tracks (id, name) VALUES (3, 'Three'), (5, 'Five');
    INSERT INTO events (id, alias, type, track_id) VALUES
      (1700000000000, 'old', 'race', 5), (1700000100000, 'new', 'qualifying', 3);
    INSERT INTO event_state_history (event_id, time, old, new) VALUES
      (1700000100000, 10, NULL, 'prepare_for_start'),
      (1700000100000, 30, 'running', NULL),
      (1700000100000, 20, 'starting', 'running'),
      (1700000000000, 99, 'running', 'ended');
    INSERT INTO drivers (id, name) VALUES (7, 'Ann'), (8, 'Bo');
    INSERT INTO laps (event_id, lap, driver_id, sector_times, total_time) VALUES
      (1700000100000, 1, 7, '{1,2,3}', 6), (1700000100000, 2, 7, '{}', 5), (1700000000000, 1, 7, '{}', 4);
    INSERT INTO cars (id, name, scale) VALUES (2, 'Car', 32);
  )");
  auto live = load();
  EXPECT_EQ(live.current_event.id, 1700000100000);
  EXPECT_EQ(live.current_event.alias, "new");
  // The active track is the current event's, not the newest track.
  auto state = app_state::build(live, *pool_, socketio::SocketIo(ioc_.get_executor()), ioc_.get_executor());
  EXPECT_EQ(state.active_track_id.get(), 3);
  // The row at time 30 has no new status, so its old one, "running", is used.
  EXPECT_EQ(state.current_event_state.get(), (shared_types::CompactEventState{30, "running"}));
  // Laps are limited to the current event, which leaves two of three; drivers and cars are loaded
  // whole.
  EXPECT_EQ(state.current_laps.get().size(), 2u);
  EXPECT_EQ(state.drivers_cache.get().size(), 2u);
  EXPECT_EQ(state.cars_cache.get().size(), 1u);

  // Copies of the state share its values.
  AppState copy = state;
  copy.active_track_id.set(9);
  copy.current_laps.set({});
  EXPECT_EQ(state.active_track_id.get(), 9);
  EXPECT_TRUE(state.current_laps.get().empty());
}

TEST_F(LiveStateTest, EventWithoutStatusRowEndedAtItsOwnInstant) {
  run(R"(
    INSERT INTO tracks (id, name) VALUES (1, 'One');
    INSERT INTO events (id, alias, type, track_id) VALUES (1700000200000, 'e', 'race', 1);
  )");
  auto state = app_state::build(load(), *pool_, socketio::SocketIo(ioc_.get_executor()), ioc_.get_executor());
  // With no status row, the event's id serves as the time and the status is "ended".
  EXPECT_EQ(state.current_event_state.get(), (shared_types::CompactEventState{1700000200000, "ended"}));
}

TEST_F(LiveStateTest, NoEventGivesThePlaceholderOnTheNewestTrack) {
  // The lap carries event id 0, the id of the placeholder event, and is therefore loaded as a
  // current lap.
  run(R"(
    INSERT INTO tracks (id, name) VALUES (2, 'Two'), (4, 'Four');
    INSERT INTO drivers (id, name) VALUES (1, 'Ann');
    INSERT INTO laps (event_id, lap, driver_id, sector_times, total_time) VALUES (0, 1, 1, '{}', 9);
  )");
  auto live = load();
  // Track 4 is taken over track 2 as the one with the highest id.
  EXPECT_EQ(live.current_event, (entity::events::Model{0, "", "", 4, std::nullopt, std::nullopt}));
  auto state = app_state::build(live, *pool_, socketio::SocketIo(ioc_.get_executor()), ioc_.get_executor());
  EXPECT_EQ(state.active_track_id.get(), 4);
  EXPECT_EQ(state.current_event_state.get(), (shared_types::CompactEventState{0, "ended"}));
  EXPECT_EQ(state.current_laps.get().size(), 1u);
}

TEST_F(LiveStateTest, EmptyTracksTableIsANoticeAndTrackZero) {
  // Capturing has to start before load(), which writes the notice while reading.
  testing::internal::CaptureStderr();
  auto live = load();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "There should be a track available\n");
  EXPECT_EQ(live.current_event, (entity::events::Model{0, "", "", 0, std::nullopt, std::nullopt}));
  EXPECT_TRUE(live.drivers.empty());
}

TEST_F(LiveStateTest, UnreadableListRowsGiveEmptyLists) {
  // Dropping NOT NULL lets a NULL into columns the loader expects to be filled. Each table also
  // holds a readable row, so the empty lists below show that one bad row discards the whole list.
  run(R"(
    INSERT INTO tracks (id, name) VALUES (1, 'One');
    ALTER TABLE drivers ALTER COLUMN name DROP NOT NULL;
    ALTER TABLE cars ALTER COLUMN name DROP NOT NULL;
    ALTER TABLE laps ALTER COLUMN sector_times DROP NOT NULL;
    INSERT INTO drivers (id, name) VALUES (1, 'Ok'), (2, NULL);
    INSERT INTO cars (id, name, scale) VALUES (1, 'Ok', 32), (2, NULL, 32);
    INSERT INTO laps (event_id, lap, driver_id, sector_times, total_time) VALUES (0, 1, 1, '{}', 1), (0, 2, 1, NULL, 1);
  )");
  testing::internal::CaptureStderr();
  auto live = load();
  // Unlike a missing track, an unreadable list leaves no notice.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(live.drivers.empty());
  EXPECT_TRUE(live.cars.empty());
  EXPECT_TRUE(live.laps.empty());
}

TEST_F(LiveStateTest, FailedReadsEndStartUp) {
  // The tracks read names its message; the events and status reads give the error alone.
  run("DROP TABLE event_state_history");
  run("INSERT INTO tracks (id, name) VALUES (1, 'One')");
  // No event is stored here, yet the load fails on the missing table: the status is queried for
  // the placeholder event too.
  const std::string status_failure = load_failure();
  EXPECT_FALSE(status_failure.empty());
  EXPECT_EQ(status_failure.find("DB Query should not fail"), std::string::npos);
  EXPECT_NE(status_failure.find("event_state_history"), std::string::npos) << status_failure;

  // The history table is still missing, but the error now names events, so that read comes before
  // the status read.
  run("DROP TABLE events CASCADE");
  const std::string event_failure = load_failure();
  EXPECT_NE(event_failure.find("events"), std::string::npos) << event_failure;
  EXPECT_EQ(event_failure.find("DB Query should not fail"), std::string::npos);

  run("DROP TABLE tracks CASCADE");
  // All three tables are gone by now and the tracks message is the one reported, so tracks are
  // read first. Searching with rfind from position 0 tests for a prefix.
  EXPECT_EQ(load_failure().rfind("DB Query should not fail: ", 0), 0u);
}
