/*
 * Seeds a database, runs the server on it and compares whole HTTP answers with text built from the
 * same C++ tables. The tables of tracks, drivers, events and laps feed both seed_sql(), which
 * turns them into INSERT statements, and the json() methods, which give the expected bodies, so
 * one edit changes both sides. The best lists are the exception: their rows are SQL text here, and
 * a test has to spell out the JSON itself. ReadApi creates the database, lets a first server start
 * build the schema, seeds, and starts the server again. After that check() sends the cases one by
 * one. The server and database are shared by the tests of a suite, so what one test writes stays
 * visible to the next.
 */
#pragma once
// Shared parts of the read endpoints' end-to-end tests: the server binary on a database of the
// test cluster, through curl; one seeded database whose answers are worked out by hand (its
// rows, and their JSON forms written here independently of the server); the table of cases
// that a test checks; and the fixture that serves the seed.

#include <testsupport/files.hpp>
#include <testsupport/http_request.hpp>
#include <testsupport/pg_cluster.hpp>
#include <testsupport/server_process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace read_e2e {

using testsupport::http_request;
using testsupport::HttpAnswer;
using testsupport::ServerProcess;

// ---- HTTP through curl ----

inline HttpAnswer post_event(const std::string& json) {
  // Without the header curl would label the body as form data. --data-binary sends the text
  // unchanged, where -d may strip line breaks when it reads from a file.
  return http_request("/api/v2/events", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json});
}

// Starts a server on the named database and hands its ownership to the caller, who ends its
// lifetime by dropping the pointer.
inline std::unique_ptr<ServerProcess> start_server(const std::string& database) {
  auto& cluster = testsupport::PgCluster::instance();
  ServerProcess::Options o;
  // The connection settings come from the test cluster alone; the PGPASSFILE path that does not
  // exist keeps a password file of the user who runs the tests out of play.
  o.env = {
      {"PGHOST", cluster.host()},      {"PGPORT", std::to_string(cluster.port())},
      {"PGUSER", cluster.user()},      {"PGPASSWORD", cluster.password()},
      {"PGDATABASE", database},        {"PGPASSFILE", "/nonexistent"},
      {"QUORVEL_WORKER_THREADS", "2"},
  };
  o.workdir = testsupport::make_temp_dir("quorvel-read").string();
  return testsupport::start_serving(o);
}

// ---- the seed, and its JSON forms written here independently of the server ----

inline std::string str(const std::string& s) {
  // Escapes just the quote and the backslash, so seed strings must hold no control characters,
  // which JSON also wants escaped. UTF-8 bytes pass through unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
// Tests for presence, not for value: a stored 0 gives 0, and only an empty optional gives null.
template <class T>
std::string num(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}
inline std::string text(const std::optional<std::string>& v) { return v ? str(*v) : "null"; }
// An empty vector gives [], which the overload for optionals keeps apart from null.
template <class T>
std::string list(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  return out + "]";
}
// Event E4 has no driver list and gives null, while E0 has an empty one and gives [].
template <class T>
std::string list(const std::optional<std::vector<T>>& v) {
  return v ? list(*v) : "null";
}
// The items must already be JSON text; they are joined as they are, without quoting.
inline std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// SQL literals (test data only).
inline std::string sql(const std::string& s) {
  // Doubles single quotes and leaves backslashes alone, which is right for PostgreSQL's standard
  // string literals; track 2's name depends on it.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
// This overload is preferred to the template below for optional strings, whose to_string call
// would not compile for them.
inline std::string sql(const std::optional<std::string>& s) { return s ? sql(*s) : "NULL"; }
template <class T>
std::string sql(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "NULL";
}
// Writes a PostgreSQL array literal, such as '{3,4,5}', or '{}' for an empty vector; the column it
// is inserted into gives it its element type.
template <class T>
std::string sql_array(const std::vector<T>& v) {
  std::string out = "'{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  return out + "}'";
}

// The field order is fixed by the brace lists of the tracks table. members() leaves out the outer
// braces, so the same text can also stand inside a larger object.
struct Track {
  std::int16_t id;
  std::string name;
  std::optional<std::string> name_short;
  std::optional<std::int16_t> length;
  std::optional<std::string> image, track_svg;
  std::string members() const {
    return "\"id\":" + std::to_string(id) + ",\"name\":" + str(name) + ",\"name_short\":" + text(name_short) +
           ",\"length\":" + num(length) + ",\"image\":" + text(image) + ",\"track_svg\":" + text(track_svg);
  }
  std::string json() const {
    std::string out = "{";
    out += members();
    return out + "}";
  }
};

// Each optional left as {} in the drivers table becomes NULL in the seed and null in the JSON. The
// member order in json() must match the server's, as bodies are compared as text.
struct Driver {
  std::int16_t id;
  std::string name;
  std::optional<std::string> name_short, picture;
  std::optional<std::int16_t> start_no;
  std::optional<std::string> bg, fg, border, style;
  std::string json() const {
    return "{\"id\":" + std::to_string(id) + ",\"name\":" + str(name) + ",\"name_short\":" + text(name_short) +
           ",\"picture\":" + text(picture) + ",\"start_no\":" + num(start_no) +
           ",\"start_no_color_background\":" + text(bg) + ",\"start_no_color_text\":" + text(fg) +
           ",\"start_no_color_border\":" + text(border) + ",\"start_no_text_style\":" + text(style) + "}";
  }
};

struct Event {
  std::int64_t id;
  std::string alias, type;
  std::int16_t track;
  // A missing list and an empty list are different values in both the SQL and the JSON. Ids may
  // repeat or name no seeded driver, as in E5's 4, 99, 4.
  std::optional<std::vector<std::int16_t>> drivers;
  std::optional<std::int16_t> season;
  std::string members() const {
    return "\"id\":" + std::to_string(id) + ",\"alias\":" + str(alias) + ",\"type\":" + str(type) +
           ",\"track_id\":" + std::to_string(track) + ",\"driver_ids\":" + list(drivers) +
           ",\"season_id\":" + num(season);
  }
  std::string json() const {
    std::string out = "{";
    out += members();
    return out + "}";
  }
};

struct Lap {
  std::int64_t event;
  std::int16_t lap, driver;
  // May be empty, which is seeded as '{}' and expected as []; the total is stored separately and
  // need not be the sum of the sectors.
  std::vector<std::int32_t> sectors;
  std::int32_t total;
  std::string json() const {
    return "{\"event_id\":" + std::to_string(event) + ",\"lap\":" + std::to_string(lap) +
           ",\"driver_id\":" + std::to_string(driver) + ",\"sector_times\":" + list(sectors) +
           ",\"total_time\":" + std::to_string(total) + "}";
  }
  // Compares event, then lap, then driver, so lap 1 of every driver in an event comes before lap 2
  // of any.
  bool operator<(const Lap& o) const { return std::tie(event, lap, driver) < std::tie(o.event, o.lap, o.driver); }
};

// Events by id: E0 oldest ... E5 newest.
inline constexpr std::int64_t E0 = 1600000000000, E4 = 1650000000000, E1 = 1700000000000, E2 = 1700000100000,
                              E3 = 1700000200000, E6 = 1750000000000, E5 = 1800000000000;

// Track 2's quotes and backslash exercise the escaping in str(), and -32768 is the lowest value
// its 16-bit length can hold. Track 3 has neither events nor best rows, so queries for it can
// expect empty lists.
inline const std::vector<Track> tracks = {
    {1, "Monza", "MZ", 1200, std::nullopt, R"(<svg a="1"/>)"},
    {2, R"(Spa "Franco" \ Belgium)", std::nullopt, std::nullopt, "spa.png", std::nullopt},
    {3, "Empty", std::nullopt, -32768, std::nullopt, std::nullopt},
};

// The order here is the order the driver list is expected in. Two drivers share the name Dup, to
// make a lookup by name ambiguous. In the name of driver 8 the escape \x9C ends because n is no
// hex digit; a following letter from a to f would be read as part of it.
inline const std::vector<Driver> drivers = {
    {3, "Anna Berg", {}, {}, {}, {}, {}, {}, {}},
    {4, "Bob+Plus", {}, {}, {}, {}, {}, {}, {}},
    {5, "Carl", "CA", {}, {}, {}, {}, {}, {}},
    {6, "Dup", {}, {}, {}, {}, {}, {}, {}},
    {7, "Dup", {}, {}, {}, {}, {}, {}, {}},
    {8, "\xC3\x9Cnal", {}, {}, {}, {}, {}, {}, {}},
    {9, "Eve", "EVE", "eve.png", 9, "#000", "#fff", "#f00", "normal"},
    {10, "D10", {}, {}, {}, {}, {}, {}, {}},
    {11, "D11", {}, {}, {}, {}, {}, {}, {}},
    {12, "D12", {}, {}, {}, {}, {}, {}, {}},
    {13, "D13", {}, {}, {}, {}, {}, {}, {}},
};

// Returns a reference into the table. An unknown id throws, so a mistyped id in a test cannot pass
// as an expected value.
inline const Driver& driver(std::int16_t id) {
  for (const Driver& d : drivers)
    if (d.id == id) return d;
  throw std::logic_error("no driver " + std::to_string(id));
}

// Newest first, as the event list answers them.
inline const std::vector<Event> events = {
    {E5, "Live", "race", 1, std::vector<std::int16_t>{4, 99, 4}, std::nullopt},
    {E6, "Long run", "free practice", 2, std::vector<std::int16_t>{5, 11}, std::nullopt},
    {E3, "Race 3", "race", 2, std::vector<std::int16_t>{3, 4, 5, 9, 10, 11, 12, 13}, 5},
    {E2, "Race 2", "race", 1, std::vector<std::int16_t>{5, 3, 8, 9}, 5},
    {E1, "Race 1", "qualifying", 1, std::vector<std::int16_t>{3, 4, 5}, 5},
    {E4, "Dry", "race", 1, std::nullopt, 2},
    {E0, "Old", "race", 2, std::vector<std::int16_t>{}, 1},
};

inline const Event& event(std::int64_t id) {
  for (const Event& e : events)
    if (e.id == id) return e;
  throw std::logic_error("no event");
}

// The rows are grouped by driver within an event, not sorted by lap, so expected lists have to go
// through lap_rows().
inline std::vector<Lap> make_laps() {
  std::vector<Lap> l = {
      {E0, 1, 3, {10, 20, 30}, 60},
      // E1: driver 3 three laps summing 300, driver 4 three laps summing 280, driver 5 two.
      {E1, 1, 3, {33, 33, 34}, 100},
      {E1, 2, 3, {33, 33, 34}, 100},
      {E1, 3, 3, {33, 33, 34}, 100},
      {E1, 1, 4, {30, 30, 30}, 90},
      {E1, 2, 4, {31, 32, 32}, 95},
      {E1, 3, 4, {31, 32, 32}, 95},
      {E1, 1, 5, {}, 80},
      {E1, 2, 5, {}, 80},
      // E2: drivers 3 and 5 tie on laps and time; driver 9 one lap.
      {E2, 1, 5, {20}, 50},
      {E2, 2, 5, {20}, 50},
      {E2, 1, 3, {30}, 60},
      {E2, 2, 3, {10}, 40},
      {E2, 1, 9, {}, 70},
      {E5, 1, 4, {28, 28, 29}, 85},
  };
  // E3: drivers 10, 11, 12, 13, 9, 5, 4, 3 with 8 down to 1 laps.
  const std::int16_t order[] = {10, 11, 12, 13, 9, 5, 4, 3};
  // Place 0 gives driver 10 eight laps and place 7 gives driver 3 one, 36 rows in all. No two
  // drivers have the same number of laps, so a ranking by laps has no ties.
  for (int place = 0; place < 8; ++place)
    for (std::int16_t lap = 1; lap <= 8 - place; ++lap) l.push_back({E3, lap, order[place], {}, 100});
  // E6: driver 5 250 laps, driver 11 1000 laps.
  for (std::int16_t lap = 1; lap <= 250; ++lap) l.push_back({E6, lap, 5, {lap}, 1000 + lap});
  // Totals run from 2001 to 3000 here and from 1001 to 1250 for driver 5, so each of E6's 1250
  // rows is distinct and a page that starts one row off shows up.
  for (std::int16_t lap = 1; lap <= 1000; ++lap) l.push_back({E6, lap, 11, {}, 2000 + lap});
  return l;
}
inline const std::vector<Lap> laps = make_laps();

// Best rows, in primary-key order (and so in the order a table scan returns them).
inline const std::vector<std::string> track_best_rows = {
    "(1,0," + std::to_string(E1) + ",1,4,90)", "(1,1," + std::to_string(E1) + ",2,4,30)",
    "(1,2," + std::to_string(E2) + ",1,5,20)", "(1,3," + std::to_string(E1) + ",1,3,33)",
    "(2,0," + std::to_string(E3) + ",1,10,70)"};

// Seasons, tracks and drivers go in before the events that refer to them, and events before their
// laps and best rows, so that references find their target.
inline std::string seed_sql() {
  std::string s;
  s += "INSERT INTO seasons (id, title, start_date, end_date) VALUES (1,'2024',1000,2000),(2,'2025',3000,NULL),"
       "(5,'Five',5000,6000);\n";
  // There is no column list, so the values must follow the column order of the table; the same
  // holds for drivers below.
  for (const Track& t : tracks)
    s += "INSERT INTO tracks VALUES (" + std::to_string(t.id) + "," + sql(t.name) + "," + sql(t.name_short) + "," +
         sql(t.length) + "," + sql(t.image) + "," + sql(t.track_svg) + ");\n";
  for (const Driver& d : drivers)
    s += "INSERT INTO drivers VALUES (" + std::to_string(d.id) + "," + sql(d.name) + "," + sql(d.name_short) + "," +
         sql(d.picture) + "," + sql(d.start_no) + "," + sql(d.bg) + "," + sql(d.fg) + "," + sql(d.border) + "," +
         sql(d.style) + ");\n";
  for (const Event& e : events)
    s += "INSERT INTO events (id, alias, type, track_id, driver_ids, season_id) VALUES (" + std::to_string(e.id) + "," +
         sql(e.alias) + "," + sql(e.type) + "," + std::to_string(e.track) + "," +
         (e.drivers ? sql_array(*e.drivers) : std::string("NULL")) + "," + sql(e.season) + ");\n";
  // All laps go into one multi-row INSERT. The comma is written before each row but the first, and
  // the table must not be empty, or the statement would end after VALUES.
  s += "INSERT INTO laps (event_id, lap, driver_id, sector_times, total_time) VALUES ";
  for (std::size_t i = 0; i < laps.size(); ++i) {
    const Lap& l = laps[i];
    s += i ? ",(" : "(";
    s += std::to_string(l.event) + "," + std::to_string(l.lap) + "," + std::to_string(l.driver) + "," +
         sql_array(l.sectors) + "," + std::to_string(l.total) + ")";
  }
  s += ";\n";
  s += "INSERT INTO track_best (track, sector, event, lap, driver, time) VALUES ";
  for (std::size_t i = 0; i < track_best_rows.size(); ++i) s += (i ? "," : "") + track_best_rows[i];
  // These rows and the driver_best rows below have no C++ table behind them; the expected JSON in
  // the best lists test must be changed along with them.
  s += ";\nINSERT INTO event_best (event, sector, lap, driver, time) VALUES (" + std::to_string(E1) + ",0,1,4,90),(" +
       std::to_string(E1) + ",1,2,4,30),(" + std::to_string(E1) + ",2,1,3,31),(" + std::to_string(E1) + ",3,1,3,33);\n";
  s += "INSERT INTO driver_best (track, sector, driver, event, lap, time) VALUES (1,0,4," + std::to_string(E1) +
       ",1,90),(1,0,4," + std::to_string(E5) + ",1,85),(1,0,5," + std::to_string(E1) + ",1,80),(1,1,4," +
       std::to_string(E1) + ",2,30),(2,0,4," + std::to_string(E3) + ",1,99),(2,1,4," + std::to_string(E3) + ",2,25);\n";
  // Gives E5 two state changes, 100 and 500 milliseconds after the time that is its id; the first
  // has no old state.
  s += "INSERT INTO event_state_history (event_id, time, old, new) VALUES (" + std::to_string(E5) +
       ",1800000000100,NULL,'starting'),(" + std::to_string(E5) + ",1800000000500,'starting','running');\n";
  return s;
}

// ---- answers ----

inline const std::string json_type = "application/json";
inline const std::string text_type = "text/plain; charset=utf-8";
inline const std::string no_type = "-";  // no Content-Type header at all

// One request and its expected answer; check() compares status, content type and body for
// equality.
struct Case {
  std::string target;
  int status;
  std::string content_type;
  std::string body;
};

inline Case ok(std::string target, std::string body) { return {std::move(target), 200, json_type, std::move(body)}; }
// Takes just the part of the message after the common prefix.
inline Case rejected(std::string target, const std::string& message) {
  return {std::move(target), 400, text_type, "Failed to deserialize query string: " + message};
}

// page and limit are expected as JSON strings, in quotes, and are inserted without escaping. An
// absent last gives null without quotes.
inline std::string page(const std::vector<std::string>& rows, const std::string& page, const std::string& limit,
                        const std::optional<std::string>& last) {
  return "{\"data\":" + array(rows) + ",\"pagination\":{\"page\":\"" + page + "\",\"limit\":\"" + limit +
         "\",\"last\":" + (last ? "\"" + *last + "\"" : std::string("null")) + "}}";
}

// Laps that match, in (event, lap, driver) order, rows [from, from + n).
inline std::vector<std::string> lap_rows(std::optional<std::int64_t> ev, std::optional<std::int16_t> drv,
                                         std::size_t from, std::size_t n) {
  // An empty filter matches every event or driver. For E2 with from 1 and n 2, the sorted rows
  // begin with lap 1 of drivers 3, 5 and 9, and the result is those of 5 and 9.
  std::vector<Lap> sorted;
  for (const Lap& l : laps)
    if ((!ev || l.event == *ev) && (!drv || l.driver == *drv)) sorted.push_back(l);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> out;
  // The window is cut at the end of the matches, so a from beyond them gives an empty list.
  for (std::size_t i = from; i < sorted.size() && i < from + n; ++i) out.push_back(sorted[i].json());
  return out;
}

// The arguments go event, driver, lap, unlike the Lap fields, and swapped numbers would still
// compile.
inline std::string lap_json(std::int64_t ev, std::int16_t drv, std::int16_t lap) {
  for (const Lap& l : laps)
    if (l.event == ev && l.driver == drv && l.lap == lap) return l.json();
  throw std::logic_error("no lap");
}

inline void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the target in a failure message; the EXPECT checks do not stop the loop, so one run
    // reports all mismatches.
    SCOPED_TRACE(c.target);
    const HttpAnswer a = http_request(c.target);
    EXPECT_EQ(a.status, c.status);
    // A missing header becomes no_type, so a case can demand that there is none.
    EXPECT_EQ(a.find_header("content-type").value_or(no_type), c.content_type);
    EXPECT_EQ(a.body, c.body);
  }
}

inline std::string E(std::int64_t id) { return std::to_string(id); }

class ReadApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& cluster = testsupport::PgCluster::instance();
    database_ = new std::string(cluster.create_database());
    // The first start creates the schema; the second loads the seeded live state.
    start_server(*database_).reset();
    // Must come after the first start, which creates the tables, and before the second, which
    // reads the seeded state.
    cluster.run(*database_, seed_sql());
    // Ownership passes to the raw static pointer until TearDownTestSuite deletes it.
    server_ = start_server(*database_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete database_;
  }
  // Usable only between suite set-up and tear-down, as it dereferences database_.
  static void run(const std::string& statement) { testsupport::PgCluster::instance().run(*database_, statement); }

  inline static ServerProcess* server_ = nullptr;
  inline static std::string* database_ = nullptr;
};

// Makes track 7 active and starts race 1900000001000 on it: true when both posts are answered 200.
inline bool start_race() {
  // The same track object goes into both posts. The second is sent only if the first is answered
  // 200, since && stops at the first failure.
  const std::string track = R"({"id":7,"name":"Seven","name_short":"S7","length":"1500"})";
  return post_event(R"({"time":1900000000000,"event_type":"util.set_active_track","event_data":)" + track + "}")
                 .status == 200 &&
         post_event(R"({"time":1900000001000,"event_type":"event.start","event_data":{"type":"race","track":)" +
                    track + R"(,"event_id":1900000001000}})")
                 .status == 200;
}

// Posts `driver`'s first lap of that race; returns the answer's status.
inline int post_first_lap(int driver, int time) {
  // The message carries no event id, so start_race() must have run before. The time goes into
  // laptime_raw, and the driver is named D plus its id, for example D10 for 10.
  return post_event(R"({"time":1900000002000,"event_type":"ui.lap_update","event_data":{"controller_id":"1",)"
                    R"("lap":1,"laptime":"x","laptime_raw":)" +
                    std::to_string(time) + R"(,"sector_1_raw":10,"driver_data":{"id":)" + std::to_string(driver) +
                    R"(,"name":"D)" + std::to_string(driver) + R"("},"car_data":{"id":2,"name":"Car"}}})")
      .status;
}

// How many of the database's backends wait on a lock, once the first does and a little
// longer for any more to come.
inline int backends_waiting_on_a_lock(const std::string& database, int at_least = 1) {
  // Asks over a connection to the postgres database, so the query's own backend is not counted for
  // the database under test.
  auto waiting = [&] {
    return std::stoi(testsupport::PgCluster::instance()
                         .run("postgres", "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                          "AND datname = " +
                                              sql(database))[0][0]
                         .value_or("0"));
  };
  // Polls up to 300 times with 10 ms between, so it gives up after at least 3 seconds. The final
  // count may be below at_least, and the caller has to check it.
  for (int i = 0; i < 300 && waiting() < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return waiting();
}

}  // namespace read_e2e
