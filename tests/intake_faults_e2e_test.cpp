// Faults that the intake must not have, each shown against the real server: concurrent laps
// that overwrite each other, announcements of writes that then fail, rows stored by someone
// else, and failed requests that take the server down or leave it half-changed.

#include "intake_e2e.hpp"

#include <algorithm>
#include <latch>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace intake_e2e;

constexpr std::int64_t E = 1767274245123;

class IntakeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::PgCluster::instance().create_database();
    server_.emplace(db_);
  }

  // Track 1 active, event E open.
  void open_event(HttpClient& client) { open_race(client, E); }

  std::vector<std::string> query(const std::string& sql) { return rows(db_, sql); }

  std::string db_;
  std::optional<Server> server_;
};

// Sixteen race-control clients post at once: each brings a new driver and car and laps whose
// times compete with everybody else's. Nothing may be lost, repeated or overwritten.
TEST_F(IntakeFaults, ConcurrentLapsAreTakenOneAtATime) {
  HttpClient setup;
  open_event(setup);
  Listener listener(2);

  constexpr int clients = 16, laps = 6;
  // Deterministic, often equal times spread over all clients.
  auto time_of = [](int client, int lap, int slot) {
    return 10000 * (slot + 1) + ((client * 7 + lap * 13 + slot * 5) % 23) * 10;
  };
  std::latch start(clients);
  std::vector<std::vector<int>> statuses(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      HttpClient client;
      const std::string driver = R"({"id":)" + num(101 + c) + R"(,"name":"Driver )" + num(c) + R"("})";
      const std::string car = R"({"id":)" + num(201 + c) + R"(,"name":"Car )" + num(c) + R"("})";
      start.arrive_and_wait();
      for (int l = 1; l <= laps; ++l) {
        const Answer a = client.post(lap_body(l, driver, car, time_of(c, l, 0),
                                              {{1, time_of(c, l, 1)}, {2, time_of(c, l, 2)}, {3, time_of(c, l, 3)}}));
        statuses[c].push_back(a.answered ? a.status : 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < clients; ++c) EXPECT_EQ(statuses[c], std::vector<int>(laps, 200)) << "client " << c;

  // Every lap stored; every driver in the event's list exactly once.
  EXPECT_EQ(query("SELECT count(*) FROM laps WHERE event_id = " + num(E)),
            std::vector<std::string>{num(clients * laps)});
  EXPECT_EQ(query("SELECT count(*) FROM drivers"), std::vector<std::string>{num(clients)});
  EXPECT_EQ(query("SELECT count(*) FROM cars"), std::vector<std::string>{num(clients)});
  EXPECT_EQ(query("SELECT count(*) FROM driver_car"), std::vector<std::string>{num(clients)});
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT d), min(d), max(d) FROM events, unnest(driver_ids) AS d"),
            std::vector<std::string>{"16|16|101|116"});

  // Every record holds the true minimum of its slot and names a lap with that time.
  auto slot_time = [](const std::string& alias) {
    return "CASE " + alias + ".sector WHEN 0 THEN l.total_time ELSE l.sector_times[" + alias + ".sector] END";
  };
  std::vector<std::string> minima;
  for (int slot = 0; slot <= 3; ++slot) {
    int best = 1 << 30;
    for (int c = 0; c < clients; ++c)
      for (int l = 1; l <= laps; ++l) best = std::min(best, time_of(c, l, slot));
    minima.push_back(num(slot) + "|" + num(best) + "|" + num(best));
  }
  EXPECT_EQ(query("SELECT b.sector, b.time, " + slot_time("b") +
                  " FROM track_best b JOIN laps l ON l.event_id = b.event AND l.lap = b.lap AND l.driver_id = b.driver"
                  " ORDER BY b.sector"),
            minima);
  EXPECT_EQ(query("SELECT b.sector, b.time, " + slot_time("b") +
                  " FROM event_best b JOIN laps l ON l.event_id = b.event AND l.lap = b.lap AND l.driver_id = b.driver"
                  " ORDER BY b.sector"),
            minima);
  std::vector<std::string> driver_minima;
  for (int c = 0; c < clients; ++c) {
    for (int slot = 0; slot <= 3; ++slot) {
      int best = 1 << 30;
      for (int l = 1; l <= laps; ++l) best = std::min(best, time_of(c, l, slot));
      driver_minima.push_back(num(101 + c) + "|" + num(slot) + "|" + num(best) + "|" + num(best));
    }
  }
  EXPECT_EQ(query("SELECT b.driver, b.sector, b.time, " + slot_time("b") +
                  " FROM driver_best b JOIN laps l ON l.event_id = b.event AND l.lap = b.lap AND l.driver_id = b.driver"
                  " ORDER BY b.driver, b.sector"),
            driver_minima);

  // Each client saw every lap and every join once; each announced record was stored.
  const auto got = listener.take(1 << 30, 2s);
  for (int c = 0; c < 2; ++c) {
    std::map<std::string, int> count;
    for (const auto& r : Listener::of_client(got, c)) ++count[r.event];
    EXPECT_EQ(count["added_driver"], clients) << "client " << c;
    EXPECT_EQ(count["new_lap"], clients * laps) << "client " << c;
  }
  std::set<std::string> announced_best;
  for (const auto& r : Listener::of_client(got, 0))
    if (r.event == "track_best") announced_best.insert(r.data);
  for (const auto& row : query("SELECT json_build_object('track', track, 'sector', sector, 'event', event, 'lap', "
                               "lap, 'driver', driver, 'time', time)::text FROM track_best"))
    EXPECT_TRUE(announced_best.count(boost::json::serialize(boost::json::parse(row)))) << row;
  EXPECT_EQ(server_->stderr_text().find("fail"), std::string::npos) << server_->stderr_text();
}

// A write that is refused announces nothing and leaves the live state as it was.
TEST_F(IntakeFaults, RefusedWritesAnnounceNothingAndChangeNothing) {
  HttpClient client;
  open_event(client);
  Listener listener(2);

  // An event on a track that has no row: the insert fails on its foreign key.
  Answer a =
      client.post(envelope(3, "event.start", R"({"type":"race","track":{"id":9,"name":"Nowhere"},"event_id":5})"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "Track not stored");
  // An event whose id is taken.
  a = client.post(
      envelope(4, "event.start", R"({"type":"qualifying","track":{"id":1,"name":"Ring"},"event_id":)" + num(E) + "}"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "Event already stored");
  EXPECT_EQ(query("SELECT id, type FROM events"), std::vector<std::string>{num(E) + "|race"});

  // A status row that collides with a stored one (same event, same instant).
  ASSERT_EQ(
      client.post(envelope(E + 10, "event.change_status", R"({"new":"running","event_id":)" + num(E) + "}")).status,
      200);
  a = client.post(envelope(E + 10, "event.change_status", R"({"new":"suspended","event_id":)" + num(E) + "}"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "Status change already stored");

  // The refusals left the live state alone: E is still the current event, with the status
  // of the last change that was stored.
  ASSERT_EQ(client.post(lap_body(1, bob, car_b, 61000)).status, 200);
  ASSERT_EQ(client.post(envelope(E + 20, "event.change_status", R"({"old":"running"})")).status, 200);
  EXPECT_EQ(query("SELECT * FROM event_state_history ORDER BY time"),
            (std::vector<std::string>{num(E) + "|" + num(E + 10) + "|NULL|running",
                                      num(E) + "|" + num(E + 20) + "|running|ended"}));

  // Ended: a status row for the closed event would have no event to belong to.
  a = client.post(envelope(E + 30, "event.change_status", R"({"new":"running","event_id":0})"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "No event is open");

  std::vector<Received> expected{
      {0, "event_state", state(E + 10, "running")},       {0, "added_driver", bob_row},
      {0, "new_lap", lap_row(E, 1, 9, "[61000]", 61000)}, {0, "track_best", track_best(1, 0, E, 1, 9, 61000)},
      {0, "event_best", event_best(E, 0, 1, 9, 61000)},   {0, "driver_best_event", driver_best(1, 0, 9, E, 1, 61000)},
      {0, "event_state", state(E + 20, "ended")}};
  const auto got = listener.take(2 * expected.size());
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
  for (int c = 0; c < 2; ++c) {
    for (auto& e : expected) e.client = c;
    EXPECT_EQ(Listener::of_client(got, c), expected) << "client " << c;
  }
  // Every refusal was answered, so none wrote anything.
  EXPECT_EQ(server_->stderr_text(), "There should be a track available\n");
}

// An event start or a practice opening whose row the events table refuses, because its id is
// stored already or its track has no tracks row, is answered 409 with its reason: nothing is
// written, announced or changed, nothing goes to standard error, and the start that race
// control posts next (after setting the track, where one was missing) is taken.
TEST_F(IntakeFaults, EventsTheTableRefusesAreAnswered409) {
  HttpClient client;
  Listener listener(1);
  const auto start = [](std::int64_t id, const std::string& type, int track) {
    return envelope(
        id + 5, "event.start",
        R"({"type":")" + type + R"(","track":{"id":)" + num(track) + R"(,"name":"T"},"event_id":)" + num(id) + "}");
  };
  const auto practice = [](std::int64_t time) { return envelope(time, "event.change_status", R"({"new":"running"})"); };
  const auto set_track = [](int id, const std::string& name) {
    return envelope(1, "util.set_active_track", R"({"id":)" + num(id) + R"(,"name":")" + name + R"("})");
  };
  struct Case {
    std::string name;
    std::string refused;
    std::string reason;
    std::vector<std::string> next;    // each answered 200
    std::vector<Received> announced;  // by `next`, the last one the new event
  };
  // In this order, on a fresh database (no track: the active track 0 has no row).
  const std::vector<Case> cases{
      {"a practice on a track without a row",
       practice(E - 60000),
       "Track not stored",
       {set_track(1, "Ring"), start(E, "race", 1)},
       {{0, "new_track", "1"}, {0, "new_event", event_row(E, "Race 2026/01/01 13:30", "race", 1, "null")}}},
      {"an event start whose id is stored",
       start(E, "qualifying", 1),
       "Event already stored",
       {start(E + 60000, "race", 1)},
       {{0, "new_event", event_row(E + 60000, "Race 2026/01/01 13:31", "race", 1, "null")}}},
      {"an event start on a track without a row",
       start(E + 120000, "qualifying", 9),
       "Track not stored",
       {set_track(9, "Nowhere"), start(E + 120000, "qualifying", 9)},
       {{0, "new_track", "9"},
        {0, "new_event", event_row(E + 120000, "Qualifying 2026/01/01 13:32", "qualifying", 9, "null")}}},
      {"a practice at a stored instant",
       practice(E),
       "Event already stored",
       {practice(E + 180000)},
       {{0, "new_event", event_row(E + 180000, "Free Practice 2026/01/01 13:33", "free practice", 9, "null")}}},
  };
  const std::string stored = "SELECT * FROM events ORDER BY id";
  const std::string other_rows =
      "SELECT (SELECT count(*) FROM event_state_history), (SELECT string_agg(id || name, ',') FROM tracks)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> events = query(stored);
    const std::vector<std::string> others = query(other_rows);
    const std::string tv_before = client.get("/api/v2/tv_data").body;
    const std::string err_before = server_->stderr_text();

    const Answer a = client.post(c.refused);
    ASSERT_TRUE(a.answered) << server_->stderr_text();
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, c.reason);
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(query(stored), events);
    EXPECT_EQ(query(other_rows), others);
    EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
    EXPECT_EQ(client.get("/api/v2/tv_data").body, tv_before);
    EXPECT_EQ(server_->stderr_text(), err_before);

    for (const std::string& body : c.next) {
      const Answer ok = client.post(body);
      ASSERT_TRUE(ok.answered) << server_->stderr_text();
      EXPECT_EQ(ok.status, 200) << body << ": " << ok.body;
    }
    EXPECT_EQ(listener.take(c.announced.size()), c.announced);
    EXPECT_EQ(query("SELECT count(*) FROM events"), std::vector<std::string>{num(events.size() + 1)});
    const auto tv = boost::json::parse(client.get("/api/v2/tv_data").body);
    EXPECT_EQ(boost::json::serialize(tv.at("event")), c.announced.back().data);
    EXPECT_EQ(boost::json::serialize(tv.at("event_state")),
              state(tv.at("event").at("id").as_int64(), "prepare_for_start"));
  }
  EXPECT_EQ(server_->stderr_text(), "There should be a track available\n");
}

// A driver or car that another writer stored after start-up is not in the cache: the lap is
// taken, and the stored row wins over the posted block.
TEST_F(IntakeFaults, RowsStoredElsewhereAreLoadedNotLost) {
  HttpClient client;
  open_event(client);
  Listener listener(1);
  query(
      "INSERT INTO drivers (id, name, start_no) VALUES (7, 'Stored Ann', 70); "
      "INSERT INTO cars (id, name, scale) VALUES (3, 'Stored Car', 24)");

  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62000)).status, 200) << server_->stderr_text();
  ASSERT_EQ(client.post(lap_body(2, ann, car_a, 63000)).status, 200);
  EXPECT_EQ(query("SELECT id, name, start_no FROM drivers"), std::vector<std::string>{"7|Stored Ann|70"});
  EXPECT_EQ(query("SELECT id, name, scale FROM cars"), std::vector<std::string>{"3|Stored Car|24"});
  EXPECT_EQ(query("SELECT count(*) FROM laps"), std::vector<std::string>{"2"});

  const auto got = listener.take(6);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].event, "added_driver");
  EXPECT_EQ(got[0].data, R"({"id":7,"name":"Stored Ann","name_short":null,"picture":null,"start_no":70,)"
                         R"("start_no_color_background":null,"start_no_color_text":null,"start_no_color_border":null,)"
                         R"("start_no_text_style":null})");
  std::vector<std::string> names;
  for (const auto& r : got) names.push_back(r.event);
  EXPECT_EQ(names, (std::vector<std::string>{"added_driver", "new_lap", "track_best", "event_best", "driver_best_event",
                                             "new_lap"}));
}

// An event's id, or the `time` of a practice that a status change opens, names the event: an
// instant that no calendar date names (past the last millisecond of year 32767 or before the
// first of year -32767) is refused with 422 and the field's name, before anything is read,
// written or announced. Every instant the calendar names is taken. Each road runs on a fresh
// database, since both store their events under the same instants.
TEST_F(IntakeFaults, InstantsOutsideTheCalendarAreRefused) {
  constexpr std::int64_t first = -1096193779200000, last = 971890963199999;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
  const std::string range = ": outside the calendar (Unix milliseconds from -1096193779200000 to 971890963199999)";
  struct Road {
    std::string name;
    std::string field;
    std::string (*post)(std::int64_t instant);
    std::string kind;  // the alias's and the events row's
    std::string type;
  };
  const std::vector<Road> roads{
      {"an event start",
       "event_id",
       [](std::int64_t id) {
         return envelope(5, "event.start",
                         R"({"type":"race","track":{"id":1,"name":"Ring"},"event_id":)" + num(id) + "}");
       },
       "Race",
       "race"},
      {"a practice that a status change opens",
       "time",
       [](std::int64_t time) { return envelope(time, "event.change_status", R"({"new":"running"})"); },
       "Free Practice",
       "free practice"},
  };
  // The instants in order; an alias for those taken.
  const std::vector<std::pair<std::int64_t, std::string>> instants{
      {last + 1, ""}, {max, ""},   {last, " 32767/12/31 23:59"}, {first - 1, ""},
      {min, ""},      {first, " -32767/01/01 00:00"}};

  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    if (&road != &roads.front()) {
      server_.reset();
      db_ = testsupport::PgCluster::instance().create_database();
      server_.emplace(db_);
    }
    HttpClient client;
    ASSERT_EQ(client.post(envelope(1, "util.set_active_track", R"({"id":1,"name":"Ring"})")).status, 200);
    Listener listener(2);
    for (const auto& [instant, when] : instants) {
      SCOPED_TRACE(instant);
      const std::vector<std::string> events = query("SELECT * FROM events ORDER BY id");
      const std::string tv_before = client.get("/api/v2/tv_data").body;
      const std::string err_before = server_->stderr_text();
      const Answer a = client.post(road.post(instant));
      ASSERT_TRUE(a.answered) << server_->stderr_text();
      if (when.empty()) {
        EXPECT_EQ(a.status, 422);
        EXPECT_EQ(a.body, road.field + range);
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(query("SELECT * FROM events ORDER BY id"), events);
        EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
        EXPECT_EQ(client.get("/api/v2/tv_data").body, tv_before);
      } else {
        EXPECT_EQ(a.status, 200) << a.body;
        const std::string row = event_row(instant, road.kind + when, road.type, 1, "null");
        const auto got = listener.take(2);
        for (int c = 0; c < 2; ++c)
          EXPECT_EQ(Listener::of_client(got, c), (std::vector<Received>{{c, "new_event", row}})) << "client " << c;
        EXPECT_EQ(query("SELECT alias, type FROM events WHERE id = " + num(instant)),
                  std::vector<std::string>{road.kind + when + "|" + road.type});
        EXPECT_EQ(boost::json::serialize(boost::json::parse(client.get("/api/v2/tv_data").body).at("event")), row);
      }
      EXPECT_EQ(server_->stderr_text(), err_before);
    }
    EXPECT_EQ(query("SELECT count(*) FROM event_state_history"), std::vector<std::string>{"0"});
  }
}

// A record that names a lap which is not stored (written from outside past the foreign key)
// ends the lap before it is stored: no lap row, no "new_lap", no record written, and the
// server goes on.
TEST_F(IntakeFaults, ARecordNamingAMissingLapEndsTheLapUnstored) {
  HttpClient client;
  open_event(client);
  query(
      "SET session_replication_role = replica; INSERT INTO track_best (track, sector, event, lap, driver, \"time\") "
      "VALUES (1, 1, " +
      num(E) + ", 99, 9, 1)");
  Listener listener(1);

  const Answer a = client.post(lap_body(1, ann, car_a, 62000, {{1, 20000}}));
  EXPECT_FALSE(a.answered);
  const std::string err = server_->stderr_lines(2);
  EXPECT_NE(err.find("if ids are set the lap should exist\n"), std::string::npos) << err;
  EXPECT_EQ(query("SELECT count(*) FROM laps"), std::vector<std::string>{"0"});
  EXPECT_EQ(query("SELECT count(*) FROM track_best"), std::vector<std::string>{"1"});
  EXPECT_EQ(query("SELECT count(*) FROM event_best"), std::vector<std::string>{"0"});
  std::vector<std::string> names;
  for (const auto& r : listener.take(2, 500ms)) names.push_back(r.event);
  EXPECT_EQ(names, std::vector<std::string>{"added_driver"});  // the driver joined before the checks

  // A lap without sector 1 is not compared on that slot and is taken.
  HttpClient again;
  EXPECT_EQ(again.post(lap_body(2, ann, car_a, 61000)).status, 200) << server_->stderr_text();
  EXPECT_EQ(query("SELECT count(*) FROM laps"), std::vector<std::string>{"1"});
}

// A lap and the records it wins are one transaction: a record write that fails after the
// lap row and an earlier record were written leaves neither of them, nothing of the lap is
// announced, and the client's retry stores and announces the lap with all its records.
TEST_F(IntakeFaults, ALapAndItsRecordsAreStoredTogether) {
  HttpClient client;
  open_event(client);
  Listener listener(1);
  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62000, {{1, 20000}})).status, 200);
  ASSERT_EQ(listener.take(8).size(), 8u);  // added_driver, new_lap, two records of each scope

  // The first event_best write is refused; the sequence counts outside the transaction.
  query(
      "CREATE SEQUENCE event_best_writes; "
      "CREATE FUNCTION refuse_first() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF nextval('event_best_writes') = 1 THEN RAISE EXCEPTION 'event_best write refused'; END IF; "
      "RETURN NEW; END $$; "
      "CREATE TRIGGER refuse_first BEFORE INSERT OR UPDATE ON event_best FOR EACH ROW EXECUTE FUNCTION refuse_first()");
  const std::string tv_before = client.get("/api/v2/tv_data").body;
  const std::vector<std::string> before_best = query("SELECT * FROM track_best ORDER BY sector");

  const std::string faster = lap_body(2, ann, car_a, 61000, {{1, 19000}});
  const Answer failed = client.post(faster);
  EXPECT_FALSE(failed.answered);
  const std::string err = server_->stderr_lines(2);  // with start-up's "no track" line
  EXPECT_NE(err.find("DB Query should not fail: "), std::string::npos) << err;
  EXPECT_NE(err.find("event_best write refused"), std::string::npos) << err;
  EXPECT_EQ(query("SELECT lap FROM laps ORDER BY lap"), std::vector<std::string>{"1"});
  EXPECT_EQ(query("SELECT * FROM track_best ORDER BY sector"), before_best);  // written, then rolled back
  EXPECT_EQ(query("SELECT lap, time FROM event_best ORDER BY sector"),
            (std::vector<std::string>{"1|62000", "1|20000"}));
  EXPECT_EQ(query("SELECT lap, time FROM driver_best ORDER BY sector"),
            (std::vector<std::string>{"1|62000", "1|20000"}));
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
  EXPECT_EQ(client.get("/api/v2/tv_data").body, tv_before);

  const Answer retried = client.post(faster);
  ASSERT_TRUE(retried.answered) << server_->stderr_text();
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(listener.take(7), (std::vector<Received>{{0, "new_lap", lap_row(E, 2, 7, "[19000]", 61000)},
                                                     {0, "track_best", track_best(1, 0, E, 2, 7, 61000)},
                                                     {0, "track_best", track_best(1, 1, E, 2, 7, 19000)},
                                                     {0, "event_best", event_best(E, 0, 2, 7, 61000)},
                                                     {0, "event_best", event_best(E, 1, 2, 7, 19000)},
                                                     {0, "driver_best_event", driver_best(1, 0, 7, E, 2, 61000)},
                                                     {0, "driver_best_event", driver_best(1, 1, 7, E, 2, 19000)}}));
  EXPECT_EQ(query("SELECT lap FROM laps ORDER BY lap"), (std::vector<std::string>{"1", "2"}));
  for (const char* table : {"track_best", "event_best", "driver_best"})
    EXPECT_EQ(query(std::string("SELECT lap, time FROM ") + table + " ORDER BY sector"),
              (std::vector<std::string>{"2|61000", "2|19000"}))
        << table;
  const auto tv = boost::json::parse(client.get("/api/v2/tv_data").body);
  EXPECT_EQ(tv.at("laps").as_array().size(), 2u) << tv;
}

// While no event is open (current event id 0, from start-up on an empty events table or
// after the event ended), a status change that would end or record a status is refused:
// 409, no row, no announcement, no change of the live state. Opening an event still works.
TEST_F(IntakeFaults, StatusChangesWithoutAnOpenEventAreRefused) {
  HttpClient client;
  Listener listener(1);
  ASSERT_EQ(client.post(envelope(1, "util.set_active_track", R"({"id":1,"name":"Ring"})")).status, 200);
  ASSERT_EQ(listener.take(1).size(), 1u);

  // Case B (only `old`), then the three forms of case C.
  const std::vector<std::string> refused{R"({"old":"running"})", R"({"new":"running","event_id":0})", "{}",
                                         R"({"old":"running","new":"suspended"})"};
  auto expect_refused = [&](const std::string& phase) {
    const std::string tv_before = client.get("/api/v2/tv_data").body;
    const std::vector<std::string> history = query("SELECT * FROM event_state_history ORDER BY time");
    for (const std::string& change : refused) {
      SCOPED_TRACE(phase + ": " + change);
      const Answer a = client.post(envelope(E + 500, "event.change_status", change));
      ASSERT_TRUE(a.answered) << server_->stderr_text();
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.body, "No event is open");
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    }
    EXPECT_EQ(query("SELECT * FROM event_state_history ORDER BY time"), history) << phase;
    EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{}) << phase;
    EXPECT_EQ(client.get("/api/v2/tv_data").body, tv_before) << phase;
  };

  expect_refused("before any event");
  EXPECT_EQ(query("SELECT count(*) FROM events"), std::vector<std::string>{"0"});
  open_event(client);
  ASSERT_EQ(
      client.post(envelope(E + 10, "event.change_status", R"({"new":"running","event_id":)" + num(E) + "}")).status,
      200);
  ASSERT_EQ(client.post(envelope(E + 20, "event.change_status", R"({"old":"running"})")).status, 200);
  EXPECT_EQ(listener.take(4).size(), 4u);  // new_track, new_event, running, ended

  expect_refused("after the event ended");
  // A practice opens from event 0 as before, and takes status changes again.
  ASSERT_EQ(client.post(envelope(E + 30, "event.change_status", R"({"new":"running"})")).status, 200);
  ASSERT_EQ(client.post(envelope(E + 40, "event.change_status", R"({"new":"running","event_id":)" + num(E + 30) + "}"))
                .status,
            200);
  EXPECT_EQ(listener.take(2),
            (std::vector<Received>{
                {0, "new_event", event_row(E + 30, "Free Practice 2026/01/01 13:30", "free practice", 1, "null")},
                {0, "event_state", state(E + 40, "running")}}));
  EXPECT_EQ(query("SELECT * FROM event_state_history ORDER BY time"),
            (std::vector<std::string>{num(E) + "|" + num(E + 10) + "|NULL|running",
                                      num(E) + "|" + num(E + 20) + "|running|ended",
                                      num(E + 30) + "|" + num(E + 40) + "|NULL|running"}));
  EXPECT_EQ(server_->stderr_text(), "There should be a track available\n");
}

// Race control retries a status change whose answer it lost. A change whose status row (its
// event and `time`) is stored already is answered 409 "Status change already stored", and so
// is another change at that instant: no row, no announcement, no change of the live state,
// nothing on standard error; an end at such an instant leaves the event open. So it is after
// a restart too. Once the event has ended, a retry is answered as every status change is then.
TEST_F(IntakeFaults, StatusChangesStoredAlreadyAreAnswered409) {
  auto client = std::make_unique<HttpClient>();
  open_event(*client);
  auto listener = std::make_unique<Listener>(2);
  const auto change = [](std::int64_t time, const std::string& data) {
    return envelope(time, "event.change_status", data);
  };
  const std::string e = num(E);
  const std::string running = change(E + 10, R"({"old":"prepare_for_start","new":"running","event_id":)" + e + "}");
  const std::string suspended = change(E + 20, R"({"old":"running","new":"suspended","event_id":)" + e + "}");
  const std::string end = change(E + 30, R"({"old":"suspended"})");
  const std::string stored = "Status change already stored";

  struct Retry {
    std::string name;
    std::string body;
    std::string reason;
  };
  struct Phase {
    std::string name;
    bool restart;
    std::vector<std::string> posted;  // each answered 200 and announced once
    std::vector<Retry> retries;
    std::string live;  // the live status after the phase, as /api/v2/tv_data shows it
  };
  const std::vector<Phase> phases{
      {"the event is open",
       false,
       {running, suspended},
       {{"the same change twice", running, stored},
        {"the latest change again", suspended, stored},
        {"another change at the same instant", change(E + 10, R"({"new":"restarting","event_id":)" + e + "}"), stored},
        {"neither status at a stored instant", change(E + 20, "{}"), stored},
        {"an end at a stored instant", change(E + 20, R"({"old":"suspended"})"), stored}},
       state(E + 20, "suspended")},
      {"after a restart",
       true,
       {},
       {{"the same change again", running, stored},
        {"the latest change again", suspended, stored},
        {"an end at a stored instant", change(E + 10, R"({"old":"running"})"), stored}},
       state(E + 20, "suspended")},
      {"after the event ended",
       false,
       {end},
       {{"a change the event stored", running, "No event is open"}, {"the end again", end, "No event is open"}},
       state(E + 30, "ended")},
  };
  const std::string history = "SELECT * FROM event_state_history ORDER BY time";
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    if (phase.restart) {
      listener.reset();
      client.reset();
      server_.reset();
      server_.emplace(db_);
      client = std::make_unique<HttpClient>();
      listener = std::make_unique<Listener>(2);
    }
    for (const std::string& body : phase.posted) {
      const Answer a = client->post(body);
      ASSERT_TRUE(a.answered) << server_->stderr_text();
      ASSERT_EQ(a.status, 200) << body << ": " << a.body;
      ASSERT_EQ(listener->take(2).size(), 2u) << body;
    }
    for (const Retry& r : phase.retries) {
      SCOPED_TRACE(r.name);
      const std::vector<std::string> rows_before = query(history);
      const std::string tv_before = client->get("/api/v2/tv_data").body;
      const std::string err_before = server_->stderr_text();

      const Answer a = client->post(r.body);
      ASSERT_TRUE(a.answered) << server_->stderr_text();
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.body, r.reason);
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(query(history), rows_before);
      EXPECT_EQ(listener->take(1, 300ms), std::vector<Received>{});
      EXPECT_EQ(client->get("/api/v2/tv_data").body, tv_before);
      EXPECT_EQ(server_->stderr_text(), err_before);
    }
    const auto tv = boost::json::parse(client->get("/api/v2/tv_data").body);
    EXPECT_EQ(boost::json::serialize(tv.at("event_state")), phase.live);
  }
  EXPECT_EQ(query(history), (std::vector<std::string>{e + "|" + num(E + 10) + "|prepare_for_start|running",
                                                      e + "|" + num(E + 20) + "|running|suspended",
                                                      e + "|" + num(E + 30) + "|suspended|ended"}));
}

// A text with U+0000 in a driver, car or track block is refused with 422 before any handler
// runs, also for a driver, car or track that is stored already (whose texts the handler would
// not read). Texts that are accepted and not used may hold it. A driver name with NUL is
// nobody's name.
TEST_F(IntakeFaults, TextsWithNulAreRefusedBeforeAnyHandler) {
  HttpClient client;
  open_event(client);
  ASSERT_EQ(client.post(lap_body(1, ann, car_a, 62000)).status, 200);
  Listener listener(1);
  const std::string tv_before = client.get("/api/v2/tv_data").body;

  const std::string no_nul = ", expected a string without NUL characters";
  const std::vector<std::pair<std::string, std::string>> refused{
      {lap_body(2, R"({"id":7,"name":"Ann\u0000"})", car_a, 61000), "string \"Ann\\0\""},
      {lap_body(2, R"({"id":7,"name":"Ann","name_short":"A\u0000N"})", car_a, 61000), "string \"A\\0N\""},
      {lap_body(2, ann, R"({"id":3,"name":"Car\u0000A"})", 61000), "string \"Car\\0A\""},
      {envelope(3, "util.set_active_track", R"({"id":1,"name":"Ring","name_short":"\u0000"})"), "string \"\\0\""},
  };
  for (const auto& [body, kind] : refused) {
    SCOPED_TRACE(body);
    const Answer a = client.post(body);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body, "Failed to deserialize the JSON body into the target type: invalid value: " + kind + no_nul +
                          " at line 1 column " + num(body.size()));
  }
  EXPECT_EQ(query("SELECT count(*) FROM laps"), std::vector<std::string>{"1"});
  EXPECT_EQ(listener.take(1, 300ms), std::vector<Received>{});
  EXPECT_EQ(client.get("/api/v2/tv_data").body, tv_before);

  // controller_id and laptime are not stored: anything goes.
  const std::string unused =
      envelope(4, "ui.lap_update",
               R"({"controller_id":"\u0000","lap":2,"laptime":"1:01\u0000","laptime_raw":61000,"driver_data":)" + ann +
                   R"(,"car_data":)" + car_a + "}");
  EXPECT_EQ(client.post(unused).status, 200) << server_->stderr_text();
  EXPECT_EQ(query("SELECT count(*) FROM laps"), std::vector<std::string>{"2"});

  for (const char* name : {"/api/v2/driver/by-name/Ann%00", "/api/v2/driver/by-name/%00"}) {
    const Answer a = client.get(name);
    EXPECT_EQ(a.status, 404) << name;
    EXPECT_EQ(a.body, "Not Found") << name;
    EXPECT_FALSE(a.content_type) << name;
  }
  EXPECT_EQ(client.get("/api/v2/driver/by-name/Ann").status, 200);
  EXPECT_EQ(server_->stderr_text(), "There should be a track available\n");
}

}  // namespace
