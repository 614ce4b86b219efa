// A race day against the real server: HTTP posts of the race-control client, the rows in
// PostgreSQL after each step, and the exact announcements that two Socket.IO clients (one on
// WebSocket, one on long-polling) receive. The live state shows in what later steps do.

#include "intake_e2e.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace intake_e2e;
using Rows = std::vector<std::string>;

// One request of the script and all that must follow from it. The steps share one database and one
// server, so the expectations of a step also carry the effects of the steps before it.
struct Step {
  std::string what;
  std::string body;
  // Also decides the content type check: a 200 must come without a content type, and a refusal
  // must come as plain UTF-8 text.
  int status;  // 200 or 409
  // The whole body, compared exactly; accepted posts in the script answer with an empty one.
  std::string answer;
  // Event name and payload in the order in which each client must receive them. An empty list fits
  // a refused post, or a step that must stay silent.
  std::vector<std::pair<std::string, std::string>> announced;
  // Queries with the complete result each must give. A row is its columns joined by "|", with a
  // null shown as NULL, so a SELECT * here also pins the column order of the table.
  std::vector<std::pair<std::string, Rows>> rows;
};

// Serves both as the id of the event and as its start instant. It lies 48645123 ms after
// 1767225600000, the start of the 2026 season, which gives 13:30:45.123; the event title keeps
// only 13:30.
constexpr std::int64_t E1 = 1767274245123;  // a race on 2026-01-01 13:30:45.123 UTC
// Falls inside the 2026 season too, yet the expected row has a NULL season: the practice that a
// status change opens is stored without one.
constexpr std::int64_t P = 1767280000000;   // a practice opened by a status change, 15:06:40
// Earlier than 1735689600000, where the first season begins. It is also smaller than the other two
// ids, so its rows sort first in the queries below although its event opens last.
constexpr std::int64_t Q = 1700000000000;   // a practice on 2023-11-14 22:13:20, in no season

// Every query that can give several rows is ordered, as PostgreSQL promises no order otherwise.
// Rows read track, sector, event, lap, driver, time: "1|1|<E1>|2|7|19000" is the sector 1 record
// of track 1, set by driver 7 in lap 2.
const char* const all_best = "SELECT * FROM track_best ORDER BY track, sector";
// Rows read event, sector, lap, driver, time. No track is part of them, so an event keeps one set
// of records even when the active track changes while it is open.
const char* const all_event_best = "SELECT * FROM event_best ORDER BY event, sector";
// The sort order differs from the column order: rows start with track and sector, but are sorted
// by driver before sector. Driver 9's "1|0|9" therefore comes after driver 7's "1|3|7".
const char* const all_driver_best = "SELECT * FROM driver_best ORDER BY track, driver, event, sector";
// Rows read event, lap, driver, sector times, total time, but are sorted by driver before lap, so
// driver 7's lap 2 stands ahead of driver 9's lap 1.
const char* const all_laps = "SELECT * FROM laps ORDER BY event_id, driver_id, lap";
// Rows read event, time, old status, new status. The time is the one given in the envelope of the
// request, for example E1 + 1000 for the first change.
const char* const all_history = "SELECT * FROM event_state_history ORDER BY time";

// The order of the steps is part of the test: a step inserted, moved or dropped shifts the counts
// and record holders of later ones. For example, the 6 laps expected after the race has ended are
// Ann's laps 1 and 2 and Bob's laps 1 to 4; the lap refused at the start, the repeated lap and the
// late one add nothing. Likewise Bob's 61000 holds the lap record when Ann ties it, so she gains
// only her own driver record in that slot.
std::vector<Step> race_day() {
  // The ids as text, to be spliced into request bodies, SQL and expected rows.
  const std::string e1 = num(E1), p = num(P), q = num(Q);
  return {
      {"a lap before any event is refused and stores nothing",
       lap_body(1, ann, car_a, 62345),
       409,
       "No event is open",
       {},
       {{"SELECT count(*) FROM laps", {"0"}},
        {"SELECT count(*) FROM drivers", {"0"}},
        {"SELECT count(*) FROM cars", {"0"}}}},
      {"a new track becomes active",
       envelope(5, "util.set_active_track",
                R"({"id":1,"name":"Ring","name_short":"RG","length":"160","track_svg":"<svg/>"})"),
       200,
       "",
       {{"new_track", "1"}},
       {{"SELECT * FROM tracks", {"1|Ring|RG|160|NULL|<svg/>"}}}},
      {"a race starts in the season that holds its instant",
       envelope(6, "event.start",
                R"({"type":"race","duration":30,"laps":"20","track":{"id":1,"name":"ignored"},"event_id":)" + e1 + "}"),
       200,
       "",
       {{"new_event", event_row(E1, "Race 2026/01/01 13:30", "race", 1, "2")}},
       {{"SELECT * FROM events", {e1 + "|Race 2026/01/01 13:30|race|1|NULL|2"}},
        {"SELECT count(*) FROM event_state_history", {"0"}}}},
      {"the first lap of a new driver in a new car founds every record",
       lap_body(1, ann, car_a, 62345, {{1, 20000}, {2, 21000}, {3, 21345}}),
       200,
       "",
       {{"added_driver", ann_row},
        {"new_lap", lap_row(E1, 1, 7, "[20000,21000,21345]", 62345)},
        {"track_best", track_best(1, 0, E1, 1, 7, 62345)},
        {"track_best", track_best(1, 1, E1, 1, 7, 20000)},
        {"track_best", track_best(1, 2, E1, 1, 7, 21000)},
        {"track_best", track_best(1, 3, E1, 1, 7, 21345)},
        {"event_best", event_best(E1, 0, 1, 7, 62345)},
        {"event_best", event_best(E1, 1, 1, 7, 20000)},
        {"event_best", event_best(E1, 2, 1, 7, 21000)},
        {"event_best", event_best(E1, 3, 1, 7, 21345)},
        {"driver_best_event", driver_best(1, 0, 7, E1, 1, 62345)},
        {"driver_best_event", driver_best(1, 1, 7, E1, 1, 20000)},
        {"driver_best_event", driver_best(1, 2, 7, E1, 1, 21000)},
        {"driver_best_event", driver_best(1, 3, 7, E1, 1, 21345)}},
       {{"SELECT * FROM cars", {"3|Car A|NULL|32|NULL|NULL"}},
        {"SELECT * FROM drivers", {"7|Ann|ANN|NULL|7|#fff|#000|#f00|Normal"}},
        {"SELECT * FROM driver_car", {"3|7|" + e1}},
        {"SELECT driver_ids FROM events", {"{7}"}},
        {all_laps, {e1 + "|1|7|{20000,21000,21345}|62345"}},
        {"SELECT count(*) FROM track_best", {"4"}},
        {"SELECT count(*) FROM event_best", {"4"}},
        {"SELECT count(*) FROM driver_best", {"4"}}}},
      {"a faster lap without sectors beats the lap records only",
       lap_body(1, bob, car_b, 61000),
       200,
       "",
       {{"added_driver", bob_row},
        {"new_lap", lap_row(E1, 1, 9, "[61000]", 61000)},
        {"track_best", track_best(1, 0, E1, 1, 9, 61000)},
        {"event_best", event_best(E1, 0, 1, 9, 61000)},
        {"driver_best_event", driver_best(1, 0, 9, E1, 1, 61000)}},
       {{"SELECT driver_ids FROM events", {"{7,9}"}},
        {"SELECT * FROM driver_car ORDER BY driver", {"3|7|" + e1, "4|9|" + e1}},
        {"SELECT * FROM drivers WHERE id = 9", {"9|Bob|NULL|NULL|NULL|NULL|NULL|NULL|NULL"}},
        {all_best,
         {"1|0|" + e1 + "|1|9|61000", "1|1|" + e1 + "|1|7|20000", "1|2|" + e1 + "|1|7|21000",
          "1|3|" + e1 + "|1|7|21345"}}}},
      {"a tie keeps the holder, a sector after a missing one is neither stored nor compared",
       lap_body(2, ann, R"({"id":5,"name":"Car C"})", 61000, {{1, 19000}, {3, 10}}),
       200,
       "",
       {{"new_lap", lap_row(E1, 2, 7, "[19000]", 61000)},
        {"track_best", track_best(1, 1, E1, 2, 7, 19000)},
        {"event_best", event_best(E1, 1, 2, 7, 19000)},
        {"driver_best_event", driver_best(1, 0, 7, E1, 2, 61000)},
        {"driver_best_event", driver_best(1, 1, 7, E1, 2, 19000)}},
       {{"SELECT id FROM cars ORDER BY id", {"3", "4", "5"}},
        {"SELECT count(*) FROM driver_car", {"2"}},
        {all_best,
         {"1|0|" + e1 + "|1|9|61000", "1|1|" + e1 + "|2|7|19000", "1|2|" + e1 + "|1|7|21000",
          "1|3|" + e1 + "|1|7|21345"}},
        {all_driver_best,
         {"1|0|7|" + e1 + "|2|61000", "1|1|7|" + e1 + "|2|19000", "1|2|7|" + e1 + "|1|21000",
          "1|3|7|" + e1 + "|1|21345", "1|0|9|" + e1 + "|1|61000"}}}},
      {"the same lap posted again is answered as stored and changes nothing",
       lap_body(2, ann, R"({"id":5,"name":"Car C"})", 61000, {{1, 19000}, {3, 10}}),
       409,
       "Lap already stored",
       {},
       {{"SELECT count(*) FROM laps", {"3"}},
        {all_best,
         {"1|0|" + e1 + "|1|9|61000", "1|1|" + e1 + "|2|7|19000", "1|2|" + e1 + "|1|7|21000",
          "1|3|" + e1 + "|1|7|21345"}}}},
      {"a known driver under another name keeps the stored row",
       lap_body(2, R"({"id":9,"name":"Robert"})", car_b, 70000),
       200,
       "",
       {{"new_lap", lap_row(E1, 2, 9, "[70000]", 70000)}},
       {{"SELECT name FROM drivers WHERE id = 9", {"Bob"}}}},
      {"a negative lap time is stored and announced, and beats no record",
       lap_body(3, bob, car_b, -5),
       200,
       "",
       {{"new_lap", lap_row(E1, 3, 9, "[-5]", -5)}},
       {{"SELECT * FROM laps WHERE lap = 3", {e1 + "|3|9|{-5}|-5"}},
        {"SELECT lap, driver, time FROM track_best WHERE sector = 0", {"1|9|61000"}},
        {"SELECT lap, driver, time FROM event_best WHERE sector = 0", {"1|9|61000"}},
        {"SELECT lap, time FROM driver_best WHERE sector = 0 AND driver = 9", {"1|61000"}}}},
      {"a status change with both statuses is recorded",
       envelope(E1 + 1000, "event.change_status",
                R"({"old":"prepare_for_start","new":"running","event_id":)" + e1 + "}"),
       200,
       "",
       {{"event_state", state(E1 + 1000, "running")}},
       {{all_history, {e1 + "|" + num(E1 + 1000) + "|prepare_for_start|running"}}}},
      {"a status change with neither status records both empty and shows ended",
       envelope(E1 + 2000, "event.change_status", "{}"),
       200,
       "",
       {{"event_state", state(E1 + 2000, "ended")}},
       {{"SELECT * FROM event_state_history WHERE time = " + num(E1 + 2000),
         {e1 + "|" + num(E1 + 2000) + "|NULL|NULL"}}}},
      {"the event is still open: laps are taken",
       lap_body(4, bob, car_b, 80000),
       200,
       "",
       {{"new_lap", lap_row(E1, 4, 9, "[80000]", 80000)}},
       {}},
      {"only the new status, for the current event, is recorded",
       envelope(E1 + 3000, "event.change_status", R"({"new":"suspended","event_id":)" + e1 + "}"),
       200,
       "",
       {{"event_state", state(E1 + 3000, "suspended")}},
       {{"SELECT * FROM event_state_history WHERE time = " + num(E1 + 3000),
         {e1 + "|" + num(E1 + 3000) + "|NULL|suspended"}}}},
      {"only an old status ends the event, from the live status",
       envelope(E1 + 4000, "event.change_status", R"({"old":"running"})"),
       200,
       "",
       {{"event_state", state(E1 + 4000, "ended")}},
       {{"SELECT * FROM event_state_history WHERE time = " + num(E1 + 4000),
         {e1 + "|" + num(E1 + 4000) + "|suspended|ended"}},
        {"SELECT id FROM events", {e1}}}},
      {"no lap is taken once the event has ended",
       lap_body(3, ann, car_a, 50000),
       409,
       "No event is open",
       {},
       {{"SELECT count(*) FROM laps", {"6"}}}},
      {"a new status without an event opens a practice on the active track",
       envelope(P, "event.change_status", R"({"new":"running"})"),
       200,
       "",
       {{"new_event", event_row(P, "Free Practice 2026/01/01 15:06", "free practice", 1, "null")}},
       {{"SELECT * FROM events WHERE id = " + p, {p + "|Free Practice 2026/01/01 15:06|free practice|1|NULL|NULL"}},
        {"SELECT count(*) FROM event_state_history WHERE event_id = " + p, {"0"}}}},
      {"a driver joins the practice: event and driver records are founded, track records stand",
       lap_body(1, ann, car_a, 65000, {{1, 21000}, {2, 22000}}),
       200,
       "",
       {{"added_driver", ann_row},
        {"new_lap", lap_row(P, 1, 7, "[21000,22000]", 65000)},
        {"event_best", event_best(P, 0, 1, 7, 65000)},
        {"event_best", event_best(P, 1, 1, 7, 21000)},
        {"event_best", event_best(P, 2, 1, 7, 22000)},
        {"driver_best_event", driver_best(1, 0, 7, P, 1, 65000)},
        {"driver_best_event", driver_best(1, 1, 7, P, 1, 21000)},
        {"driver_best_event", driver_best(1, 2, 7, P, 1, 22000)}},
       {{"SELECT driver_ids FROM events WHERE id = " + p, {"{7}"}},
        {"SELECT * FROM driver_car WHERE event = " + p, {"3|7|" + p}},
        {"SELECT count(*) FROM track_best", {"4"}}}},
      {"a new track becomes active during the practice",
       envelope(7, "util.set_active_track", R"({"id":2,"name":"Oval"})"),
       200,
       "",
       {{"new_track", "2"}},
       {{"SELECT * FROM tracks ORDER BY id", {"1|Ring|RG|160|NULL|<svg/>", "2|Oval|NULL|NULL|NULL|NULL"}}}},
      {"the next lap is on the new track; the practice's row keeps its track",
       lap_body(2, ann, car_a, 64000),
       200,
       "",
       {{"new_lap", lap_row(P, 2, 7, "[64000]", 64000)},
        {"track_best", track_best(2, 0, P, 2, 7, 64000)},
        {"event_best", event_best(P, 0, 2, 7, 64000)},
        {"driver_best_event", driver_best(2, 0, 7, P, 2, 64000)}},
       {{"SELECT track_id FROM events WHERE id = " + p, {"1"}}}},
      {"a known track under another name is announced and left as stored",
       envelope(8, "util.set_active_track", R"({"id":1,"name":"Renamed"})"),
       200,
       "",
       {{"new_track", "1"}},
       {{"SELECT name FROM tracks WHERE id = 1", {"Ring"}}}},
      {"a practice starts in no season and moves the active track to its own",
       envelope(9, "event.start", R"({"type":"practice","track":{"id":2,"name":"Oval"},"event_id":)" + q + "}"),
       200,
       "",
       {{"new_event", event_row(Q, "Free Practice 2023/11/14 22:13", "free practice", 2, "null")}},
       {{"SELECT * FROM events WHERE id = " + q, {q + "|Free Practice 2023/11/14 22:13|free practice|2|NULL|NULL"}}}},
      {"a lap of the new event beats the record of the event's track",
       lap_body(1, bob, car_b, 60000),
       200,
       "",
       {{"added_driver", bob_row},
        {"new_lap", lap_row(Q, 1, 9, "[60000]", 60000)},
        {"track_best", track_best(2, 0, Q, 1, 9, 60000)},
        {"event_best", event_best(Q, 0, 1, 9, 60000)},
        {"driver_best_event", driver_best(2, 0, 9, Q, 1, 60000)}},
       {{all_laps,
         {q + "|1|9|{60000}|60000", e1 + "|1|7|{20000,21000,21345}|62345", e1 + "|2|7|{19000}|61000",
          e1 + "|1|9|{61000}|61000", e1 + "|2|9|{70000}|70000", e1 + "|3|9|{-5}|-5", e1 + "|4|9|{80000}|80000",
          p + "|1|7|{21000,22000}|65000", p + "|2|7|{64000}|64000"}},
        {all_event_best,
         {q + "|0|1|9|60000", e1 + "|0|1|9|61000", e1 + "|1|2|7|19000", e1 + "|2|1|7|21000", e1 + "|3|1|7|21345",
          p + "|0|2|7|64000", p + "|1|1|7|21000", p + "|2|1|7|22000"}}}},
  };
}

// Plays the script step by step. For each one it checks the answer, then what both clients
// received, then the rows, so a failure points at the first stage that went wrong.
TEST(IntakeRaceDay, EveryStepStoresAndAnnouncesWhatItSays) {
  // A database of its own keeps the absolute counts, such as "0" drivers at the start, independent
  // of other tests.
  const std::string db = testsupport::PgCluster::instance().create_database();
  Server server(db);
  // The race row expects season "2", the second row inserted here. The two seasons meet without a
  // gap, 1767225599999 and 1767225600000, and the NULL end leaves the second one open, so E1 falls
  // in it and Q in neither.
  rows(db,
       "INSERT INTO seasons (title, start_date, end_date) VALUES ('2025', 1735689600000, 1767225599999), "
       "('2026', 1767225600000, NULL)");
  // Created before the first post, so that both clients are there for each announcement of the
  // script.
  Listener listener(2);
  HttpClient client;

  for (const Step& step : race_day()) {
    // Puts the step's description into each failure message, which would otherwise name only the
    // shared lines of the loop.
    SCOPED_TRACE(step.what);
    const Answer a = client.post(step.body);
    // Ends the whole test, unlike the EXPECT checks below: without an answer the state that later
    // steps build on is unknown. The server's error output goes into the message to show why.
    ASSERT_TRUE(a.answered) << server.stderr_text();
    EXPECT_EQ(a.status, step.status) << a.body;
    EXPECT_EQ(a.body, step.answer);
    if (step.status == 200)
      EXPECT_FALSE(a.content_type) << *a.content_type;
    else
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");

    // The client number 0 is only a placeholder; the loop below sets it before each comparison.
    std::vector<Received> expected;
    for (const auto& [event, data] : step.announced) expected.push_back({0, event, data});
    // Each announcement reaches both clients, hence the doubling: the first lap of the race has 14
    // announcements, so 28 are taken.
    const std::vector<Received> got = listener.take(2 * expected.size());
    // The two streams are compared one at a time. Order matters within a client, but how the
    // arrivals of the two clients interleave does not.
    for (int c = 0; c < 2; ++c) {
      for (auto& e : expected) e.client = c;
      EXPECT_EQ(Listener::of_client(got, c), expected) << "client " << c;
    }
    // These queries go straight to the database, so they check what was stored independently of
    // what the server announced.
    for (const auto& [sql, want] : step.rows) EXPECT_EQ(rows(db, sql), want) << sql;
  }

  // Nothing was announced beyond the steps' own events, and nothing failed.
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
  // Covers the listener's side as well: a client that met an error fails the test even if the
  // announcements matched.
  EXPECT_EQ(listener.errors(), "");
  // The whole text is compared, so one further line from any step fails the test. The test of
  // times that are not positive expects the same line although its first post sets a track, so the
  // refused early lap is not its source.
  EXPECT_EQ(server.stderr_text(), "There should be a track available\n");
}

}  // namespace

namespace {

// Records are judged by the laps they name, never by their own "time" column; record rows
// written from outside that name no comparable time, or a slot outside 0 to 3, are handled.
TEST(IntakeRecords, AreJudgedByTheLapsTheyName) {
  // No seasons are inserted, as this test looks at records and not at event rows.
  const std::string db = testsupport::PgCluster::instance().create_database();
  Server server(db);
  HttpClient client;
  const std::string e = num(E1);
  // The setup posts use ASSERT, since without the track, the open event and the first lap the
  // changes made below would have no rows to act on.
  ASSERT_EQ(client.post(envelope(1, "util.set_active_track", R"({"id":1,"name":"Ring"})")).status, 200);
  ASSERT_EQ(
      client.post(envelope(2, "event.start", R"({"type":"race","track":{"id":1,"name":"Ring"},"event_id":)" + e + "}"))
          .status,
      200);
  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62345, {{1, 20000}, {2, 21000}, {3, 21345}})).status, 200);
  // Changes the rows behind the running server. Bob's lap 1 has a single sector time, and the
  // sector 2 record of the track is pointed at it; the lap record keeps its lap but gets the time
  // 1. The next lap can only win as expected if the server consults these rows instead of relying
  // on what it wrote earlier.
  rows(db,
       "INSERT INTO drivers (id, name) VALUES (9, 'Bob'); "
       "INSERT INTO laps VALUES (" +
           e +
           ", 1, 9, '{5}', 70000); "
           "UPDATE track_best SET event = " +
           e +
           ", lap = 1, driver = 9 WHERE track = 1 AND sector = 2; "
           "UPDATE track_best SET time = 1 WHERE track = 1 AND sector = 0");
  // Created after the setup, so the announcements of the first lap do not mix with the five taken
  // next.
  Listener listener(1);

  // The lap record's own time says 1, its lap says 62345: 62000 wins. The sector 2 record
  // names a lap without a second sector: any time beats it.
  ASSERT_EQ(client.post(lap_body(2, ann, car_a, 62000, {{1, 20500}, {2, 25000}, {3, 21400}})).status, 200);
  // Sector 1 (20500 against 20000) and sector 3 (21400 against 21345) lose everywhere. Sector 2
  // wins only for the track, because only that row was repointed: in the event and driver scopes
  // 25000 still meets 21000 and loses. The lap time 62000 beats 62345 in all three.
  EXPECT_EQ(listener.take(5), (std::vector<Received>{{0, "new_lap", lap_row(E1, 2, 7, "[20500,25000,21400]", 62000)},
                                                     {0, "track_best", track_best(1, 0, E1, 2, 7, 62000)},
                                                     {0, "track_best", track_best(1, 2, E1, 2, 7, 25000)},
                                                     {0, "event_best", event_best(E1, 0, 2, 7, 62000)},
                                                     {0, "driver_best_event", driver_best(1, 0, 7, E1, 2, 62000)}}));
  // Winning rewrites the row in full, so the planted time 1 and the reference to Bob's lap are
  // both gone, while sectors 1 and 3 still name lap 1.
  EXPECT_EQ(rows(db, "SELECT sector, lap, driver, time FROM track_best WHERE track = 1 ORDER BY sector"),
            (std::vector<std::string>{"0|2|7|62000", "1|1|7|20000", "2|2|7|25000", "3|1|7|21345"}));

  // Rows of sectors outside 0 to 3 are never compared or written; the lap record is founded
  // beside them.
  ASSERT_EQ(client.post(envelope(3, "util.set_active_track", R"({"id":2,"name":"Oval"})")).status, 200);
  // Track 2 has no record for the lap or for sectors 1 to 3 yet. The planted time of 5 would beat
  // 61000 if one of these rows were mistaken for the lap record.
  rows(db, "INSERT INTO track_best VALUES (2, 7, " + e + ", 1, 7, 5), (2, -1, " + e + ", 1, 7, 5)");
  ASSERT_EQ(client.post(lap_body(3, ann, car_a, 61000)).status, 200);
  // Nothing was taken since the track changed, so new_track comes first. The event is still E1,
  // where 61000 has to beat 62000; the track and driver records are kept per track and are founded
  // anew.
  EXPECT_EQ(listener.take(5), (std::vector<Received>{{0, "new_track", "2"},
                                                     {0, "new_lap", lap_row(E1, 3, 7, "[61000]", 61000)},
                                                     {0, "track_best", track_best(2, 0, E1, 3, 7, 61000)},
                                                     {0, "event_best", event_best(E1, 0, 3, 7, 61000)},
                                                     {0, "driver_best_event", driver_best(2, 0, 7, E1, 3, 61000)}}));
  // The planted rows keep lap 1 and time 5, and sorting by sector puts them on either side of the
  // new lap record.
  EXPECT_EQ(rows(db, "SELECT sector, lap, time FROM track_best WHERE track = 2 ORDER BY sector"),
            (std::vector<std::string>{"-1|1|5", "0|3|61000", "7|1|5"}));
}

// A time that is not positive (0, or negative) is no real time. The lap is taken, stored,
// announced and listed as posted, but in such a slot it neither founds a record nor beats
// one, in any scope; its other slots compete as usual, and only an absent sector ends them.
// Each case runs on a track and in an event of its own, fresh or with every slot held.
TEST(IntakeRecords, TimesThatAreNotPositiveHoldNoSlot) {
  // One lap to post and its outcome. Slot 0 stands for the lap time and slots 1 to 3 for the
  // sectors.
  struct Case {
    std::string what;
    bool held;  // Ann's lap 1 (60000; 20000 in each sector) holds every slot before
    std::int32_t laptime;
    Sectors sectors;
    std::string stored;     // the lap's sector times as stored and announced
    std::vector<int> wins;  // the slots the lap founds or beats, in each of the three scopes
  };
  // A lap posted without sectors is stored with its lap time as the only entry, "[0]", but that
  // entry does not compete as sector 1. In the last case sector 2 is absent, so the stored list
  // stops at "[-1]" and the 4100 of sector 3 is dropped, though it would have founded a record.
  // Winning slots are listed in ascending order, as the announcements are expected in that order.
  const std::vector<Case> cases = {
      {"a lap time of 0 founds no record", false, 0, {}, "[0]", {}},
      {"a lap time of 0 beats no record", true, 0, {}, "[0]", {}},
      {"a negative lap time founds no lap record; its sectors found theirs",
       false,
       -5000,
       {{1, 4000}, {2, 4100}, {3, 4200}},
       "[4000,4100,4200]",
       {1, 2, 3}},
      {"a negative lap time beats no lap record; its sectors beat theirs",
       true,
       -5000,
       {{1, 19000}, {2, 19000}, {3, 19000}},
       "[19000,19000,19000]",
       {1, 2, 3}},
      {"a negative sector founds no record; the lap and the sector after it found theirs",
       false,
       12000,
       {{1, 4000}, {2, -1}, {3, 4100}},
       "[4000,-1,4100]",
       {0, 1, 3}},
      {"a negative sector beats no record; the lap and the other sectors beat theirs",
       true,
       59000,
       {{1, 19000}, {2, -1}, {3, 19000}},
       "[19000,-1,19000]",
       {0, 1, 3}},
      {"a first sector of 0 founds no record",
       false,
       12000,
       {{1, 0}, {2, 4000}, {3, 4100}},
       "[0,4000,4100]",
       {0, 2, 3}},
      {"a last sector of 0 beats no record",
       true,
       59000,
       {{1, 19000}, {2, 19000}, {3, 0}},
       "[19000,19000,0]",
       {0, 1, 2}},
      {"a lap with no positive time beats nothing", true, -1, {{1, 0}, {2, -1}, {3, -20000}}, "[0,-1,-20000]", {}},
      {"a sector that is not positive is carried: only the absent one after it ends the checks",
       false,
       12000,
       {{1, -1}, {3, 4100}},
       "[-1]",
       {0}},
  };
  // Indexed by slot, and must agree with the holding lap posted in the loop: 60000 for the lap and
  // 20000 for each sector.
  const std::int32_t held_time[] = {60000, 20000, 20000, 20000};

  const std::string db = testsupport::PgCluster::instance().create_database();
  Server server(db);
  Listener listener(1);
  HttpClient client;
  // Numbers the cases, so that each gets a track and an event of its own on the one server they
  // share.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int track = 10 + n;
    // The increment has to come after the track number is formed. The first case gets track 10 and
    // event E1, the second track 11 and E1 + 60000, one minute later.
    const std::int64_t event = E1 + 60000 * n++;
    const std::string t = num(track), e = num(event);
    ASSERT_EQ(client.post(envelope(1, "util.set_active_track", R"({"id":)" + t + R"(,"name":"T)" + t + R"("})")).status,
              200);
    ASSERT_EQ(client
                  .post(envelope(2, "event.start",
                                 R"({"type":"race","track":{"id":)" + t + R"(,"name":"T"},"event_id":)" + e + "}"))
                  .status,
              200);
    // Founds all twelve records, four slots in three scopes, so that the lap under test has a
    // holder to beat in every slot.
    if (c.held) {
      ASSERT_EQ(client.post(lap_body(1, ann, car_a, held_time[0], {{1, 20000}, {2, 20000}, {3, 20000}})).status, 200);
    }
    // new_track, new_event, and for the holding lap added_driver, new_lap and 12 records.
    ASSERT_EQ(listener.take(c.held ? 16 : 2).size(), c.held ? 16u : 2u);

    // The holding lap already uses number 1, and a repeat of a stored lap would be refused with
    // 409.
    const int number = c.held ? 2 : 1;
    const Answer a = client.post(lap_body(number, ann, car_a, c.laptime, c.sectors));
    ASSERT_TRUE(a.answered) << server.stderr_text();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "");

    // The lap's time in a slot that it wins, and the row each scope holds for every slot.
    const auto time = [&](int slot) {
      // The lambda declares no return type, so both return statements must deduce the same one;
      // the sector times therefore have to be std::int32_t like the lap time.
      if (slot == 0) return c.laptime;
      for (auto [k, v] : c.sectors)
        if (k == slot) return v;
      // Guards the table of cases: a slot listed as won without a time in the posted sectors is a
      // mistake in the case, and stops the test instead of comparing a made-up value.
      throw std::logic_error("the case wins a slot it does not carry");
    };
    const auto wins = [&](int slot) { return std::find(c.wins.begin(), c.wins.end(), slot) != c.wins.end(); };
    std::vector<Received> announced;
    // Ann is announced once per event, when she joins it, even though her row has been in the
    // database since the first case. With a holding lap she joined then, and that announcement has
    // already been taken.
    if (!c.held) announced.push_back({0, "added_driver", ann_row});
    // Built once and compared three times: with the announcement, the live lap list and the single
    // lap read, which must all give the same text.
    const std::string lap_json = lap_row(event, number, 7, c.stored, c.laptime);
    announced.push_back({0, "new_lap", lap_json});
    // All winning slots of one scope come before the next scope, in the order track, event,
    // driver.
    for (int s : c.wins) announced.push_back({0, "track_best", track_best(track, s, event, number, 7, time(s))});
    for (int s : c.wins) announced.push_back({0, "event_best", event_best(event, s, number, 7, time(s))});
    for (int s : c.wins)
      announced.push_back({0, "driver_best_event", driver_best(track, s, 7, event, number, time(s))});
    // One list serves all three scopes, because no other lap competes in this case's track and
    // event. With a negative sector 2 against a holder it reads 0|2|59000, 1|2|19000, 2|1|20000,
    // 3|2|19000. A slot that is neither won nor held adds no entry, so a record row found there
    // fails the comparison.
    Rows holders;
    for (int s = 0; s <= 3; ++s) {
      if (wins(s))
        holders.push_back(num(s) + "|" + num(number) + "|" + num(time(s)));
      else if (c.held)
        holders.push_back(num(s) + "|1|" + num(held_time[s]));
    }
    // Compares the full sequence, so a record wrongly announced for a slot without a positive time
    // breaks it.
    EXPECT_EQ(listener.take(announced.size()), announced);
    EXPECT_EQ(rows(db, "SELECT sector, lap, time FROM track_best WHERE track = " + t + " ORDER BY sector"), holders);
    EXPECT_EQ(rows(db, "SELECT sector, lap, time FROM event_best WHERE event = " + e + " ORDER BY sector"), holders);
    EXPECT_EQ(rows(db, "SELECT sector, lap, time FROM driver_best WHERE track = " + t + " AND event = " + e +
                           " AND driver = 7 ORDER BY sector"),
              holders);

    // Stored, and listed among the event's live laps and by the lap read.
    std::string sectors = c.stored;
    // Turns the JSON form into PostgreSQL's array text by swapping the outer brackets:
    // "[4000,-1,4100]" becomes "{4000,-1,4100}". This works because the stored text is never empty
    // and has no spaces.
    sectors.front() = '{';
    sectors.back() = '}';
    EXPECT_EQ(rows(db, "SELECT sector_times, total_time FROM laps WHERE event_id = " + e + " AND lap = " + num(number)),
              Rows{sectors + "|" + num(c.laptime)});
    const auto tv = boost::json::parse(client.get("/api/v2/tv_data").body);
    const auto& live = tv.at("laps").as_array();
    // The count is 1 or 2, never the sum over earlier cases, so starting an event must clear the
    // live laps. ASSERT is needed because back() on an empty array is undefined.
    ASSERT_EQ(live.size(), static_cast<std::size_t>(number)) << tv;
    // A comparison of text, so the order of the keys counts too; Boost.JSON keeps the order in
    // which they were parsed.
    EXPECT_EQ(boost::json::serialize(live.back()), lap_json);
    EXPECT_EQ(client.get("/api/v2/lap?event=" + e + "&driver=7&lap=" + num(number)).body, lap_json);
  }
  // Waits 300 ms for a straggler, which would show an announcement beyond those that the cases
  // took.
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
  EXPECT_EQ(server.stderr_text(), "There should be a track available\n");
}

}  // namespace
