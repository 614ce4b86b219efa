// Failed reads through the real server and curl, against the seeded database of read_e2e.hpp:
// a statement that fails, or a row that does not fit its entity, ends the request without an
// answer and names the failure on standard error (api/errors.hpp), on every read endpoint.

#include "read_e2e.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace read_e2e;

// A failed read ends the request without an answer and names the failure on standard
// error; the server goes on serving.
TEST_F(ReadApi, FailedReadsEndTheRequest) {
  struct Failure {
    std::string target;
    std::string message;  // the start of the stderr line
  };
  auto expect_failures = [&](const std::vector<Failure>& failures) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(f.target);
      const std::size_t before = server_->stderr_text().size();
      const HttpAnswer a = http_request(f.target);
      EXPECT_EQ(a.status, 0) << a.body;
      // The message is written before the connection is closed; its line reaches this
      // process through a pipe, so give it a moment.
      std::string err;
      for (int i = 0; i < 200; ++i) {
        err = server_->stderr_text().substr(before);
        if (!err.empty() && err.back() == '\n') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(err.rfind(f.message, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  };
  const std::string e1 = E(E1);

  // The reads below run first as on a server that has been serving for a while, a few times
  // each and so on each worker thread's connection: their statements are prepared there, and a
  // failure's message is one line. A statement parsed afresh would add libpq's "LINE 1:" and
  // caret lines to it.
  const std::vector<std::string> served = {"/api/v2/laps",
                                           "/api/v2/laps?page=18446744073709551615",
                                           "/api/v2/lap?event=1&driver=1&lap=1",
                                           "/api/v3/event?id=" + e1,
                                           "/api/v2/season/standings",
                                           "/api/v2/events",
                                           "/api/v2/tracks",
                                           "/api/v2/track?track=1",
                                           "/api/v2/tv_data",
                                           "/api/v2/season",
                                           "/api/v2/drivers",
                                           "/api/v2/driver/by-id/3",
                                           "/api/v2/track_best?track=1"};
  for (int round = 0; round < 4; ++round)
    for (const std::string& target : served) ASSERT_EQ(http_request(target).status, 200) << target;

  run("ALTER TABLE laps RENAME TO laps_away");
  expect_failures({
      {"/api/v2/laps", "DB Query should not fail: Execution Error: "},
      {"/api/v2/laps?page=18446744073709551615", "DB Query should not fail: Execution Error: "},  // the count read
      {"/api/v2/lap?event=1&driver=1&lap=1", "DB Query should not fail: Execution Error: "},
      {"/api/v3/event?id=" + e1, "DB Query should not fail: Execution Error: "},
      {"/api/v2/season/standings", "DB Query should not fail: Execution Error: "},
  });
  run("ALTER TABLE laps_away RENAME TO laps; ALTER TABLE events RENAME TO events_away");
  expect_failures({
      {"/api/v2/events", "DB Query should not fail: Execution Error: "},
      {"/api/v3/event?id=" + e1, "DB query should have no reason to fail: Execution Error: "},
      {"/api/v2/tracks", "DB Query should not fail: Execution Error: "},
      {"/api/v2/track?track=1", "DB Query should not fail: Execution Error: "},
  });
  run("ALTER TABLE events_away RENAME TO events; ALTER TABLE tracks RENAME TO tracks_away; "
      "ALTER TABLE seasons RENAME TO seasons_away; ALTER TABLE drivers RENAME TO drivers_away; "
      "ALTER TABLE track_best RENAME TO track_best_away");
  expect_failures({
      {"/api/v2/tv_data", "DB Query should not fail: Execution Error: "},
      {"/api/v2/season", "DB Query should not fail: Execution Error: "},
      {"/api/v2/season/standings", "DB Query should not fail: Execution Error: "},
      {"/api/v2/drivers", "DB Query should not fail: Execution Error: "},
      {"/api/v2/driver/by-id/3", "DB Query should not fail: Execution Error: "},
      {"/api/v2/track_best?track=1", "DB Query should not fail: Execution Error: "},
  });
  run("ALTER TABLE tracks_away RENAME TO tracks; ALTER TABLE seasons_away RENAME TO seasons; "
      "ALTER TABLE drivers_away RENAME TO drivers; ALTER TABLE track_best_away RENAME TO track_best");

  // A row that does not fit its entity fails the whole read, in every endpoint that reads it.
  run("ALTER TABLE drivers ALTER COLUMN name DROP NOT NULL; INSERT INTO drivers (id, name) VALUES (50, NULL);"
      "ALTER TABLE laps ALTER COLUMN total_time DROP NOT NULL;"
      "INSERT INTO laps VALUES (" +
      e1 + ", 50, 3, '{}', NULL)");
  expect_failures({
      {"/api/v2/drivers", "DB Query should not fail: Type Error: Missing value for column 'name'"},
      {"/api/v2/driver/by-id/50", "DB Query should not fail: Type Error: Missing value for column 'name'"},
      {"/api/v2/laps?event=" + e1, "DB Query should not fail: Type Error: Missing value for column 'total_time'"},
      {"/api/v3/event?id=" + e1, "DB Query should not fail: Type Error: Missing value for column 'total_time'"},
      {"/api/v2/season/standings", "DB Query should not fail: Type Error: Missing value for column 'total_time'"},
  });
  run("DELETE FROM drivers WHERE id = 50; ALTER TABLE drivers ALTER COLUMN name SET NOT NULL;"
      "DELETE FROM laps WHERE lap = 50; ALTER TABLE laps ALTER COLUMN total_time SET NOT NULL");

  // Served as before.
  check({ok("/api/v2/driver/by-id/3", driver(3).json()),
         ok("/api/v2/laps?event=" + E(E2) + "&driver=3",
            page({lap_json(E2, 3, 1), lap_json(E2, 3, 2)}, "0", "100", "0"))});
  EXPECT_EQ(server_->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
