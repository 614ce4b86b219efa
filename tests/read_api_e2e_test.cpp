// The read endpoints through the real server and curl, against one seeded database whose
// answers are worked out by hand: every endpoint's filters, paging edges, query rejections,
// points and standings; then failed reads, and the TV data set while the intake writes.

#include <testsupport/files.hpp>
#include <testsupport/http_request.hpp>
#include <testsupport/pg_cluster.hpp>
#include <testsupport/server_process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using testsupport::http_request;
using testsupport::HttpAnswer;
using testsupport::ServerProcess;

namespace {

// ---- HTTP through curl ----

HttpAnswer post_event(const std::string& json) {
  // The JSON goes to curl as one argument to --data-binary, so it is sent byte for byte; plain -d
  // would have the same effect here but strips newlines from data read out of a file. The caller
  // checks the status, since posts are expected to be answered 200 before the reads that depend on
  // them.
  return http_request("/api/v2/events", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json});
}

// Starts a server on the given database of the shared cluster and hands its ownership to the
// caller: the process belongs to the returned pointer. The database must already exist. Calling it
// twice on one database is a plain restart, which the fixture uses to seed between two starts.
std::unique_ptr<ServerProcess> start_server(const std::string& database) {
  auto& cluster = testsupport::PgCluster::instance();
  ServerProcess::Options o;
  // The connection settings go in as libpq variables. PGPASSFILE points at a path that does not
  // exist, so a password file of the user running the tests plays no part. The two worker threads
  // matter to TvDataFollowsTheIntake, which sends four reads in a row to reach both of them;
  // raising the number means raising that count too.
  o.env = {
      {"PGHOST", cluster.host()},      {"PGPORT", std::to_string(cluster.port())},
      {"PGUSER", cluster.user()},      {"PGPASSWORD", cluster.password()},
      {"PGDATABASE", database},        {"PGPASSFILE", "/nonexistent"},
      {"QUORVEL_WORKER_THREADS", "2"},
  };
  // A temporary directory made for this start becomes the working directory, so the tests do not
  // depend on the directory they were launched from.
  o.workdir = testsupport::make_temp_dir("quorvel-read").string();
  return testsupport::start_serving(o);
}

// ---- the seed, and its JSON forms written here independently of the server ----

std::string str(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
// An empty optional becomes the JSON word null without quotes. The 16-bit values used with it are
// promoted to int by std::to_string, so -32768 prints as a number and not as a character.
template <class T>
std::string num(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}
// An absent string becomes null, which differs from an empty string, written as two quotes.
std::string text(const std::optional<std::string>& v) { return v ? str(*v) : "null"; }
template <class T>
std::string list(const std::vector<T>& v) {
  std::string out = "[";
  // The separator is written in front of an item whenever it is not the first, so an empty vector
  // gives [] and one item gives no comma.
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}
// Keeps a missing list apart from an empty one: event E4 has no driver list and prints null, event
// E0 has an empty one and prints []. The call inside picks the vector overload above, so it does
// not recurse.
template <class T>
std::string list(const std::optional<std::vector<T>>& v) {
  return v ? list(*v) : "null";
}
// Joins items that are JSON already. Unlike list it adds no conversion and no quotes, so a raw
// string passed here would break the expected answer.
std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// SQL literals (test data only).
std::string sql(const std::string& s) {
  std::string out = "'";
  // A single quote is doubled, as SQL requires. A backslash is copied untouched, which is right
  // for PostgreSQL's default standard_conforming_strings: the name of track 2 holds one and must
  // reach the table unchanged.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}
// A non-template overload is preferred over the template below when both fit equally well. Without
// it an optional string would select the template, and std::to_string does not take a string.
std::string sql(const std::optional<std::string>& s) { return s ? sql(*s) : "NULL"; }
template <class T>
std::string sql(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "NULL";
}
// Writes an array as a quoted literal such as '{33,33,34}', leaving the element type to the column
// it is inserted into. An empty vector gives '{}', an empty array and not NULL; the caller has to
// write NULL itself, as seed_sql does for events.
template <class T>
std::string sql_array(const std::vector<T>& v) {
  std::string out = "'{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "}'";
}

// One row of tracks together with the JSON expected for it. The seed inserts these values without
// naming columns, so seed_sql must list them in the table's column order, and the key order in
// members must match the server's, because bodies are compared as plain text.
struct Track {
  std::int16_t id;
  std::string name;
  std::optional<std::string> name_short;
  // Signed 16 bits wide; track 3 uses the lowest value, -32768, to show that the whole range
  // survives the way from the table to the answer.
  std::optional<std::int16_t> length;
  std::optional<std::string> image, track_svg;
  // The fields without the surrounding braces, so that track_json can put events and seasons in
  // front of them within the same object. json adds the braces for answers that hold the plain
  // track.
  std::string members() const {
    return "\"id\":" + std::to_string(id) + ",\"name\":" + str(name) + ",\"name_short\":" + text(name_short) +
           ",\"length\":" + num(length) + ",\"image\":" + text(image) + ",\"track_svg\":" + text(track_svg);
  }
  std::string json() const { return "{" + members() + "}"; }
};

// One row of drivers and its expected JSON. As with tracks, the insert names no columns, so a new
// column in the table needs a matching change in seed_sql and here.
struct Driver {
  std::int16_t id;
  std::string name;
  std::optional<std::string> name_short, picture;
  std::optional<std::int16_t> start_no;
  // These short names stand for start_no_color_background, start_no_color_text,
  // start_no_color_border and start_no_text_style, in that order, both in json and in the insert.
  // They are all strings, so two swapped values would still compile and load.
  std::optional<std::string> bg, fg, border, style;
  std::string json() const {
    return "{\"id\":" + std::to_string(id) + ",\"name\":" + str(name) + ",\"name_short\":" + text(name_short) +
           ",\"picture\":" + text(picture) + ",\"start_no\":" + num(start_no) +
           ",\"start_no_color_background\":" + text(bg) + ",\"start_no_color_text\":" + text(fg) +
           ",\"start_no_color_border\":" + text(border) + ",\"start_no_text_style\":" + text(style) + "}";
  }
};

// One row of events. The driver list is free-standing data: it may repeat an id or hold one that
// has no drivers row, as E5 does with 4, 99, 4.
struct Event {
  std::int64_t id;
  std::string alias, type;
  std::int16_t track;
  // Three states matter: no value is SQL NULL and JSON null, an empty vector is an empty array,
  // and a filled one keeps its order and its duplicates. The standings of a single event depend on
  // that order.
  std::optional<std::vector<std::int16_t>> drivers;
  std::optional<std::int16_t> season;
  // Left open without braces so that the single-event expectation can append standings after
  // season_id. The event list and the TV data set use json, which closes the object.
  std::string members() const {
    return "\"id\":" + std::to_string(id) + ",\"alias\":" + str(alias) + ",\"type\":" + str(type) +
           ",\"track_id\":" + std::to_string(track) + ",\"driver_ids\":" + list(drivers) +
           ",\"season_id\":" + num(season);
  }
  std::string json() const { return "{" + members() + "}"; }
};

// One row of laps. Its key for ordering is event, lap, driver, while the seed data below is
// written driver by driver, so the expected pages have to be sorted first.
struct Lap {
  std::int64_t event;
  std::int16_t lap, driver;
  // May be empty, and may hold fewer sectors than the track has. total is a column of its own and
  // is not derived from these: driver 5's laps in E2 have the one sector 20 and a total of 50.
  std::vector<std::int32_t> sectors;
  std::int32_t total;
  std::string json() const {
    return "{\"event_id\":" + std::to_string(event) + ",\"lap\":" + std::to_string(lap) +
           ",\"driver_id\":" + std::to_string(driver) + ",\"sector_times\":" + list(sectors) +
           ",\"total_time\":" + std::to_string(total) + "}";
  }
  // Compares event first, then lap, then driver, which is the order the laps endpoint answers in.
  // In E1 this gives lap 1 of drivers 3, 4 and 5 before lap 2 of driver 3. Ordering by driver
  // before lap would change what falls on each page.
  bool operator<(const Lap& o) const { return std::tie(event, lap, driver) < std::tie(o.event, o.lap, o.driver); }
};

// Events by id: E0 oldest ... E5 newest.
constexpr std::int64_t E0 = 1600000000000, E4 = 1650000000000, E1 = 1700000000000, E2 = 1700000100000,
                       E3 = 1700000200000, E6 = 1750000000000, E5 = 1800000000000;

// Chosen for their awkward values: quotes inside the svg, quotes and a backslash in a name, and
// columns that are absent in one row and set in another. Track 3 has no event, so its event and
// season lists must come out empty. The tests use positions in this vector as well as ids, so
// reordering it changes them.
const std::vector<Track> tracks = {
    {1, "Monza", "MZ", 1200, std::nullopt, R"(<svg a="1"/>)"},
    {2, R"(Spa "Franco" \ Belgium)", std::nullopt, std::nullopt, "spa.png", std::nullopt},
    {3, "Empty", std::nullopt, -32768, std::nullopt, std::nullopt},
};

// The drivers endpoint is compared with this list in this order. The names cover path decoding: a
// space, a plus sign and a non-ASCII letter. Drivers 6 and 7 share a name on purpose, and 9 has
// every column set. Id 99 must stay out of the list, since E5 and the TV data expect it to be
// unknown.
const std::vector<Driver> drivers = {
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

// The reference points into the constant vector above and stays valid for the whole run. An
// unknown id throws, so a typing mistake in an expectation stops the test instead of comparing
// against some other driver.
const Driver& driver(std::int16_t id) {
  for (const Driver& d : drivers)
    if (d.id == id) return d;
  throw std::logic_error("no driver " + std::to_string(id));
}

// Newest first, as the event list answers them.
const std::vector<Event> events = {
    {E5, "Live", "race", 1, std::vector<std::int16_t>{4, 99, 4}, std::nullopt},
    {E6, "Long run", "free practice", 2, std::vector<std::int16_t>{5, 11}, std::nullopt},
    {E3, "Race 3", "race", 2, std::vector<std::int16_t>{3, 4, 5, 9, 10, 11, 12, 13}, 5},
    {E2, "Race 2", "race", 1, std::vector<std::int16_t>{5, 3, 8, 9}, 5},
    {E1, "Race 1", "qualifying", 1, std::vector<std::int16_t>{3, 4, 5}, 5},
    {E4, "Dry", "race", 1, std::nullopt, 2},
    {E0, "Old", "race", 2, std::vector<std::int16_t>{}, 1},
};

// Same rule as driver: a lookup by id that throws for an id outside the seed, so that an expected
// page cannot silently lose a row.
const Event& event(std::int64_t id) {
  for (const Event& e : events)
    if (e.id == id) return e;
  throw std::logic_error("no event");
}

// Builds the lap rows in a handy writing order, not in answer order. The lap counts and sums are
// picked for the standings, so changing a number here moves points in both the single-event and
// the season expectations.
std::vector<Lap> make_laps() {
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
  // The driver in place p gets 8 - p laps of equal time, so the number of laps alone decides the
  // finishing order: driver 10 has 8 laps, driver 11 has 7, down to driver 3 with 1. That makes 36
  // rows, and two drivers more than the six places that score.
  for (int place = 0; place < 8; ++place)
    for (std::int16_t lap = 1; lap <= 8 - place; ++lap) l.push_back({E3, lap, order[place], {}, 100});
  // E6: driver 5 250 laps, driver 11 1000 laps.
  for (std::int16_t lap = 1; lap <= 250; ++lap) l.push_back({E6, lap, 5, {lap}, 1000 + lap});
  // Together with driver 5's 250 laps this gives E6 1250 rows, more than the largest page of 1000.
  // It is what makes a request for limit 5000 answer 1000 rows and a last page of 1.
  for (std::int16_t lap = 1; lap <= 1000; ++lap) l.push_back({E6, lap, 11, {}, 2000 + lap});
  // The total is 1301 rows: 15 written out above, 36 for E3 and 1250 for E6. At 100 a page that is
  // thirteen full pages and a page 13 with a single row, which the Laps test relies on; one more
  // or one fewer row changes its expectations.
  return l;
}
// Built once when the program starts and then shared as a constant by the seed and the
// expectations, so both speak of the same rows.
const std::vector<Lap> laps = make_laps();

// Best rows, in primary-key order (and so in the order a table scan returns them).
const std::vector<std::string> track_best_rows = {
    "(1,0," + std::to_string(E1) + ",1,4,90)", "(1,1," + std::to_string(E1) + ",2,4,30)",
    "(1,2," + std::to_string(E2) + ",1,5,20)", "(1,3," + std::to_string(E1) + ",1,3,33)",
    "(2,0," + std::to_string(E3) + ",1,10,70)"};
// The JSON of track_best_rows[i], so both lists must keep the same order and length. The event ids
// are spelled out here and do not follow the E constants. The rows do not follow from the laps
// either: driver 5 has a lap of 80 in E1 while sector 0 says 90, so an answer computed from laps
// would not match.
std::string tb(int i) {
  static const char* rows[] = {R"({"track":1,"sector":0,"event":1700000000000,"lap":1,"driver":4,"time":90})",
                               R"({"track":1,"sector":1,"event":1700000000000,"lap":2,"driver":4,"time":30})",
                               R"({"track":1,"sector":2,"event":1700000100000,"lap":1,"driver":5,"time":20})",
                               R"({"track":1,"sector":3,"event":1700000000000,"lap":1,"driver":3,"time":33})",
                               R"({"track":2,"sector":0,"event":1700000200000,"lap":1,"driver":10,"time":70})"};
  return rows[i];
}
// The event_best rows of E1 in the order seed_sql inserts them, one for each of the sectors 0 to
// 3. The index is not checked, so i must stay between 0 and 3.
std::string eb(int i) {
  static const char* rows[] = {R"({"event":1700000000000,"sector":0,"lap":1,"driver":4,"time":90})",
                               R"({"event":1700000000000,"sector":1,"lap":2,"driver":4,"time":30})",
                               R"({"event":1700000000000,"sector":2,"lap":1,"driver":3,"time":31})",
                               R"({"event":1700000000000,"sector":3,"lap":1,"driver":3,"time":33})"};
  return rows[i];
}
// driver_best: (track, sector, driver, event, lap, time)
std::string db(int i) {
  // The six driver_best rows in the order seed_sql inserts them, which is by track, sector and
  // driver. Rows 0 and 1 differ only in event and time, and row 2 belongs to driver 5, so a
  // missing driver filter would show up at once.
  static const char* rows[] = {R"({"track":1,"sector":0,"driver":4,"event":1700000000000,"lap":1,"time":90})",
                               R"({"track":1,"sector":0,"driver":4,"event":1800000000000,"lap":1,"time":85})",
                               R"({"track":1,"sector":0,"driver":5,"event":1700000000000,"lap":1,"time":80})",
                               R"({"track":1,"sector":1,"driver":4,"event":1700000000000,"lap":2,"time":30})",
                               R"({"track":2,"sector":0,"driver":4,"event":1700000200000,"lap":1,"time":99})",
                               R"({"track":2,"sector":1,"driver":4,"event":1700000200000,"lap":2,"time":25})"};
  return rows[i];
}

// Returns one script for a database whose schema already exists. It draws on the same constants as
// the expected answers, apart from the seasons, the event and driver bests and the state history,
// which are written out and must be changed together with the literals in the tests.
std::string seed_sql() {
  std::string s;
  // Season 5 has both the highest id and the latest start, and the reads without an id are
  // expected to answer it even though season 2 is the one with no end. There is no season 3 or 4,
  // so id 3 serves as the unknown season.
  s += "INSERT INTO seasons (id, title, start_date, end_date) VALUES (1,'2024',1000,2000),(2,'2025',3000,NULL),"
       "(5,'Five',5000,6000);\n";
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
  // The laps go in as one statement with 1301 value lists, which saves a round of parsing and
  // execution per row.
  s += "INSERT INTO laps (event_id, lap, driver_id, sector_times, total_time) VALUES ";
  for (std::size_t i = 0; i < laps.size(); ++i) {
    const Lap& l = laps[i];
    // The explicit std::string is needed because the separator in front of it is a plain character
    // pointer, and two pointers cannot be added.
    s += (i ? "," : "") + std::string("(") + std::to_string(l.event) + "," + std::to_string(l.lap) + "," +
         std::to_string(l.driver) + "," + sql_array(l.sectors) + "," + std::to_string(l.total) + ")";
  }
  s += ";\n";
  s += "INSERT INTO track_best (track, sector, event, lap, driver, time) VALUES ";
  for (std::size_t i = 0; i < track_best_rows.size(); ++i) s += (i ? "," : "") + track_best_rows[i];
  s += ";\nINSERT INTO event_best (event, sector, lap, driver, time) VALUES (" + std::to_string(E1) + ",0,1,4,90),(" +
       std::to_string(E1) + ",1,2,4,30),(" + std::to_string(E1) + ",2,1,3,31),(" + std::to_string(E1) + ",3,1,3,33);\n";
  // Must stay in step with db: the n-th tuple here is the JSON row db(n). Driver 4 gets a second,
  // faster row on track 1, 85 in E5 against 90 in E1, so that the grouped answers have something
  // to reorder.
  s += "INSERT INTO driver_best (track, sector, driver, event, lap, time) VALUES (1,0,4," + std::to_string(E1) +
       ",1,90),(1,0,4," + std::to_string(E5) + ",1,85),(1,0,5," + std::to_string(E1) + ",1,80),(1,1,4," +
       std::to_string(E1) + ",2,30),(2,0,4," + std::to_string(E3) + ",1,99),(2,1,4," + std::to_string(E3) + ",2,25);\n";
  // Two states for the newest event, 400 milliseconds apart. The TV data set must show the later
  // one, running at 1800000000500; a read that took the first row would answer starting.
  s += "INSERT INTO event_state_history (event_id, time, old, new) VALUES (" + std::to_string(E5) +
       ",1800000000100,NULL,'starting'),(" + std::to_string(E5) + ",1800000000500,'starting','running');\n";
  return s;
}

// ---- answers ----

const std::string json_type = "application/json";
const std::string text_type = "text/plain; charset=utf-8";
const std::string no_type = "-";  // no Content-Type header at all

// A request with its complete expected answer. The body is compared as a whole, so key order,
// spacing and number format are part of the expectation.
struct Case {
  std::string target;
  int status;
  std::string content_type;
  // For a missing row this can be the JSON word null with status 200, as for an unknown lap, or
  // the text Not Found with status 404, as for an unknown driver; the endpoints differ in this.
  std::string body;
};

Case ok(std::string target, std::string body) { return {std::move(target), 200, json_type, std::move(body)}; }
// Puts the common prefix in front, so a case names just the part that varies. Most messages start
// with the name of the offending key; a bad page, limit or last value is reported without one.
Case rejected(std::string target, const std::string& message) {
  return {std::move(target), 400, text_type, "Failed to deserialize query string: " + message};
}

// Page and limit are strings because the server answers them quoted and because they reach
// 18446744073709551615. They are the values after clamping: limit 0 is answered as 1 and limit
// 5000 as 1000. Pages count from zero, so 7 rows at 3 a page have the last page 2. With no
// matching row at all, last is null.
std::string page(const std::vector<std::string>& rows, const std::string& page, const std::string& limit,
                 const std::optional<std::string>& last) {
  return "{\"data\":" + array(rows) + ",\"pagination\":{\"page\":\"" + page + "\",\"limit\":\"" + limit +
         "\",\"last\":" + (last ? "\"" + *last + "\"" : std::string("null")) + "}}";
}

// The ids are written in the order the answer must have; nothing is sorted here, so the case
// itself states the ordering it expects.
std::vector<std::string> event_rows(std::initializer_list<std::int64_t> ids) {
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(event(id).json());
  return out;
}

// Laps that match, in (event, lap, driver) order, rows [from, from + n).
std::vector<std::string> lap_rows(std::optional<std::int64_t> ev, std::optional<std::int16_t> drv, std::size_t from,
                                  std::size_t n) {
  // Works on a copy, because the shared laps vector is constant and stands in seeding order.
  // Leaving out an argument means no filter on that column, just like a missing query key.
  std::vector<Lap> sorted;
  for (const Lap& l : laps)
    if ((!ev || l.event == *ev) && (!drv || l.driver == *drv)) sorted.push_back(l);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> out;
  // Stops at the end of the rows as well as after n, so a short last page works: from 1300 with n
  // 100 gives the one row that is left of 1301. A start beyond the end gives an empty list.
  for (std::size_t i = from; i < sorted.size() && i < from + n; ++i) out.push_back(sorted[i].json());
  return out;
}

// The arguments go event, driver, lap, while the fields of Lap go event, lap, driver. Both are
// 16-bit numbers, so a swap compiles and then finds the wrong lap or throws.
std::string lap_json(std::int64_t ev, std::int16_t drv, std::int16_t lap) {
  for (const Lap& l : laps)
    if (l.event == ev && l.driver == drv && l.lap == lap) return l.json();
  throw std::logic_error("no lap");
}

// The races are the events in which the driver has a lap, including those that brought no points,
// listed oldest first.
std::string standing(std::int16_t drv, int rank, int points, const std::vector<std::int64_t>& races) {
  return "{\"driver\":" + std::to_string(drv) + ",\"rank\":" + std::to_string(rank) +
         ",\"points\":" + std::to_string(points) + ",\"races\":" + list(races) + "}";
}

// Events and seasons stand before the track's own fields in this object. The caller gives events
// newest first and seasons once each in ascending order, leaving out events without a season.
std::string track_json(const Track& t, const std::vector<std::int64_t>& ev, const std::vector<std::int16_t>& seasons) {
  return "{\"events\":" + list(ev) + ",\"seasons\":" + list(seasons) + "," + t.members() + "}";
}

// Uses EXPECT checks, so one wrong answer does not hide the cases after it, and the trace names
// the target that failed. A missing Content-Type header is turned into "-" so that its absence can
// be expected like a value.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer a = http_request(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.find_header("content-type").value_or(no_type), c.content_type);
    EXPECT_EQ(a.body, c.body);
  }
}

// Turns an event id into text for a query string; the overload-free name sits beside the constants
// E0 to E6 and is called with them.
std::string E(std::int64_t id) { return std::to_string(id); }

// The seeded database and its server are set up once for the suite and shared by its tests. Reads
// leave them unchanged, so the order of the tests does not matter for those; a test that changes
// tables has to undo that before it ends.
class ReadApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& cluster = testsupport::PgCluster::instance();
    database_ = new std::string(cluster.create_database());
    // The first start creates the schema; the second loads the seeded live state.
    start_server(*database_).reset();
    // The seed has to go in between the two starts. Before the first there are no tables to insert
    // into, and after the second the server would have loaded a live state without event E5.
    cluster.run(*database_, seed_sql());
    // Ownership passes from the unique pointer to the static raw pointer and ends in
    // TearDownTestSuite.
    server_ = start_server(*database_).release();
  }
  // The server goes first; it is the one still connected to the database whose name is deleted
  // after it.
  static void TearDownTestSuite() {
    delete server_;
    delete database_;
  }
  // Runs SQL straight on the database behind the running server, which is how
  // FailedReadsEndTheRequest takes tables away while the server keeps its connections.
  static void run(const std::string& statement) { testsupport::PgCluster::instance().run(*database_, statement); }

  static ServerProcess* server_;
  static std::string* database_;
};
ServerProcess* ReadApi::server_ = nullptr;
std::string* ReadApi::database_ = nullptr;

// Covers order, filters, paging and rejected queries of the event list. Filters combine, so season
// 5, track 2 and driver 3 leave E3 alone. Unknown keys are ignored, but a last key must still be a
// number although its value is not used. A plus sign in a query means a space, so season=+5 is
// rejected, while %2B5 is a real plus and parses as 5.
TEST_F(ReadApi, EventList) {
  // The large pages probe the offset, which is page times limit. 9223372036854775807 with limit 1
  // is the largest signed 64-bit value and still fits; one more does not. 9223372036854775 times
  // 1000 stays below it by 807. In these cases the rows are empty but the last page is still
  // counted, 6 for seven rows at one a page.
  check({
      ok("/api/v2/events", page(event_rows({E5, E6, E3, E2, E1, E4, E0}), "0", "100", "0")),
      ok("/api/v2/events?limit=3", page(event_rows({E5, E6, E3}), "0", "3", "2")),
      ok("/api/v2/events?limit=3&page=2", page(event_rows({E0}), "2", "3", "2")),
      ok("/api/v2/events?limit=3&page=3", page({}, "3", "3", "2")),
      ok("/api/v2/events?limit=0", page(event_rows({E5}), "0", "1", "6")),
      ok("/api/v2/events?limit=0&page=6", page(event_rows({E0}), "6", "1", "6")),
      ok("/api/v2/events?limit=5000", page(event_rows({E5, E6, E3, E2, E1, E4, E0}), "0", "1000", "0")),
      ok("/api/v2/events?limit=003&page=%2B1", page(event_rows({E2, E1, E4}), "1", "3", "2")),
      ok("/api/v2/events?season=5", page(event_rows({E3, E2, E1}), "0", "100", "0")),
      ok("/api/v2/events?season=%2B5&foo=bar&last=9", page(event_rows({E3, E2, E1}), "0", "100", "0")),
      // driver_ids holding the driver; NULL and empty arrays never match.
      ok("/api/v2/events?driver=3", page(event_rows({E3, E2, E1}), "0", "100", "0")),
      ok("/api/v2/events?driver=4", page(event_rows({E5, E3, E1}), "0", "100", "0")),
      ok("/api/v2/events?driver=99", page(event_rows({E5}), "0", "100", "0")),
      ok("/api/v2/events?track=2", page(event_rows({E6, E3, E0}), "0", "100", "0")),
      ok("/api/v2/events?season=5&track=2&driver=3", page(event_rows({E3}), "0", "100", "0")),
      ok("/api/v2/events?season=5&track=1&driver=9", page(event_rows({E2}), "0", "100", "0")),
      // Nothing matches: no page, so no last page either.
      ok("/api/v2/events?season=-1", page({}, "0", "100", std::nullopt)),
      ok("/api/v2/events?track=3&page=4&limit=0", page({}, "4", "1", std::nullopt)),
      // An offset beyond the database's signed range is not sent: an empty page.
      ok("/api/v2/events?page=18446744073709551615&limit=1", page({}, "18446744073709551615", "1", "6")),
      ok("/api/v2/events?page=9223372036854775808&limit=1", page({}, "9223372036854775808", "1", "6")),
      ok("/api/v2/events?page=9223372036854775807&limit=1", page({}, "9223372036854775807", "1", "6")),
      ok("/api/v2/events?page=9223372036854775&limit=1000", page({}, "9223372036854775", "1000", "0")),
      rejected("/api/v2/events?season=abc", "season: invalid digit found in string"),
      rejected("/api/v2/events?season=", "season: cannot parse integer from empty string"),
      rejected("/api/v2/events?season=+5", "season: invalid digit found in string"),
      rejected("/api/v2/events?driver=40000", "driver: number too large to fit in target type"),
      rejected("/api/v2/events?track=-40000", "track: number too small to fit in target type"),
      rejected("/api/v2/events?season=1&season=2", "duplicate field `season`"),
      rejected("/api/v2/events?page=-1", "invalid digit found in string"),
      rejected("/api/v2/events?page=", "cannot parse integer from empty string"),
      rejected("/api/v2/events?limit=18446744073709551616", "number too large to fit in target type"),
      rejected("/api/v2/events?last=x", "invalid digit found in string"),
      rejected("/api/v2/events?limit=1&limit=2", "duplicate field `limit`"),
      // Own keys are reported before paging keys, whatever their order.
      rejected("/api/v2/events?page=x&season=y", "season: invalid digit found in string"),
  });
}

// The single-lap endpoint needs event, driver and lap, and reports the first one missing in that
// order whatever was sent. A lap that does not exist is null with status 200, also for a negative
// number. The laps list takes event and driver as filters and ignores track, so driver 4 gives the
// same six rows with and without it.
TEST_F(ReadApi, Laps) {
  const std::string e1 = E(E1), e2 = E(E2), e6 = E(E6);
  // The paging cases sit on the edges of the seed: 1301 rows in total end on page 13, driver 5's
  // 250 laps in E6 end on page 2 at 100 a page, and the 1250 rows of E6 end on page 1249 at one a
  // page. The page after the last is empty and keeps the same last value.
  check({
      ok("/api/v2/lap?event=" + e1 + "&driver=4&lap=2", lap_json(E1, 4, 2)),
      ok("/api/v2/lap?lap=1&driver=5&event=" + e1 + "&track=9", lap_json(E1, 5, 1)),
      ok("/api/v2/lap?event=" + e1 + "&driver=4&lap=9", "null"),
      ok("/api/v2/lap?event=" + e1 + "&driver=4&lap=-1", "null"),
      rejected("/api/v2/lap", "missing field `event`"),
      rejected("/api/v2/lap?event=" + e1, "missing field `driver`"),
      rejected("/api/v2/lap?event=" + e1 + "&driver=4", "missing field `lap`"),
      rejected("/api/v2/lap?event=" + e1 + "&driver=4&lap=40000", "lap: number too large to fit in target type"),
      rejected("/api/v2/lap?event=x&driver=4&lap=1", "event: invalid digit found in string"),
      rejected("/api/v2/lap?event=1&driver=4&lap=1&lap=2", "duplicate field `lap`"),

      ok("/api/v2/laps", page(lap_rows({}, {}, 0, 100), "0", "100", "13")),
      ok("/api/v2/laps?page=13", page(lap_rows({}, {}, 1300, 100), "13", "100", "13")),
      ok("/api/v2/laps?event=" + e6 + "&driver=5&limit=100", page(lap_rows(E6, 5, 0, 100), "0", "100", "2")),
      ok("/api/v2/laps?event=" + e6 + "&driver=5&limit=100&page=2", page(lap_rows(E6, 5, 200, 100), "2", "100", "2")),
      ok("/api/v2/laps?event=" + e6 + "&driver=5&limit=100&page=3", page({}, "3", "100", "2")),
      ok("/api/v2/laps?event=" + e6 + "&limit=5000", page(lap_rows(E6, {}, 0, 1000), "0", "1000", "1")),
      ok("/api/v2/laps?event=" + e6 + "&limit=0&page=1249", page(lap_rows(E6, {}, 1249, 1), "1249", "1", "1249")),
      ok("/api/v2/laps?driver=4", page(lap_rows({}, 4, 0, 100), "0", "100", "0")),
      ok("/api/v2/laps?driver=4&track=2", page(lap_rows({}, 4, 0, 100), "0", "100", "0")),
      ok("/api/v2/laps?event=" + e2 + "&driver=3", page({lap_json(E2, 3, 1), lap_json(E2, 3, 2)}, "0", "100", "0")),
      ok("/api/v2/laps?event=1", page({}, "0", "100", std::nullopt)),
      ok("/api/v2/laps?page=18446744073709551615", page({}, "18446744073709551615", "100", "13")),
      rejected("/api/v2/laps?event=1&event=2", "duplicate field `event`"),
      rejected("/api/v2/laps?driver=x", "driver: invalid digit found in string"),
      rejected("/api/v2/laps?event=9223372036854775808", "event: number too large to fit in target type"),
      rejected("/api/v2/laps?limit=-5", "invalid digit found in string"),
  });
}

// Places go by more laps first, then by less total time, and score 25, 18, 15, 12, 10 and 8 for
// the first six. In E1 driver 5 has the smallest sum, 160, but only two laps, so he is behind the
// drivers with three. The type of the event makes no difference: E1 is a qualifying and scores
// too.
TEST_F(ReadApi, SingleEventStandings) {
  // Builds the single-event answer, which is the event object with standings as one more field at
  // its end.
  auto ext = [](std::int64_t id, const std::string& standings) {
    return "{" + event(id).members() + ",\"standings\":" + standings + "}";
  };
  // The list follows driver_ids, not the laps: E0 has a lap by driver 3 but an empty driver list,
  // so its standings are empty. A driver listed twice appears twice, as 4 does in E5, and 99 gets
  // 0 for want of a lap.
  check({
      // Driver 4 is faster than driver 3 over the same three laps: he wins.
      ok("/api/v3/event?id=" + E(E1), ext(E1, "[[4,25],[3,18],[5,15]]")),
      // Drivers 3 and 5 are equal in laps and time: the lower id places first; driver 8 is
      // listed without a lap.
      ok("/api/v3/event?id=" + E(E2), ext(E2, "[[3,25],[5,18],[9,15],[8,0]]")),
      // Places 7 and 8 score nothing; equal points keep the order of driver_ids.
      ok("/api/v3/event?id=" + E(E3), ext(E3, "[[10,25],[11,18],[12,15],[13,12],[9,10],[5,8],[3,0],[4,0]]")),
      ok("/api/v3/event?id=" + E(E5), ext(E5, "[[4,25],[4,25],[99,0]]")),
      ok("/api/v3/event?id=" + E(E6), ext(E6, "[[11,25],[5,18]]")),
      ok("/api/v3/event?id=" + E(E0), ext(E0, "[]")),
      ok("/api/v3/event?id=" + E(E4) + "&page=3", ext(E4, "[]")),
      ok("/api/v3/event?id=1", "null"),
      rejected("/api/v3/event", "missing field `id`"),
      rejected("/api/v3/event?id=1&id=2", "duplicate field `id`"),
      rejected("/api/v3/event?id=x", "id: invalid digit found in string"),
  });
}

// Season standings add up the points of the season's events from the laps, so season 1 ranks
// driver 3 although its event E0 lists no drivers. The season endpoint rejects an empty id, while
// the standings treat an empty id or driver as not given.
TEST_F(ReadApi, SeasonsAndStandings) {
  // Worked out from the three events: driver 3 has 18 + 25 + 0 = 43, driver 5 has 15 + 18 + 8 =
  // 41, and driver 4 has 25 + 0. Driver 9 reaches the same 25 with 15 + 10, and driver 10 with one
  // win. The three that are equal stand in the order of their ids and still get separate ranks 3,
  // 4 and 5.
  const std::vector<std::string> season5 = {standing(3, 1, 43, {E1, E2, E3}), standing(5, 2, 41, {E1, E2, E3}),
                                            standing(4, 3, 25, {E1, E3}),     standing(9, 4, 25, {E2, E3}),
                                            standing(10, 5, 25, {E3}),        standing(11, 6, 18, {E3}),
                                            standing(12, 7, 15, {E3}),        standing(13, 8, 12, {E3})};
  // A driver filter picks rows out of the finished table: drivers 9 and 5 keep their ranks 4 and 2
  // and come in rank order, not in the order asked, and a repeated id adds no second row. A
  // requested driver without a lap is added at the end with 0 points, which gives driver 8 rank 9
  // and, in the unknown season 3, driver 4 rank 1.
  check({
      ok("/api/v2/season", R"({"id":5,"title":"Five","start_date":5000,"end_date":6000})"),
      ok("/api/v2/season?id=2", R"({"id":2,"title":"2025","start_date":3000,"end_date":null})"),
      ok("/api/v2/season?id=3", "null"),
      rejected("/api/v2/season?id=", "id: cannot parse integer from empty string"),
      rejected("/api/v2/season?id=1&id=1", "duplicate field `id`"),

      ok("/api/v2/season/standings", array(season5)),
      ok("/api/v2/season/standings?id=5", array(season5)),
      ok("/api/v2/season/standings?id=", array(season5)),
      ok("/api/v2/season/standings?driver=", array(season5)),
      ok("/api/v2/season/standings?driver=9&driver=5", array({season5[1], season5[3]})),
      ok("/api/v2/season/standings?driver=3&driver=3", array({season5[0]})),
      // Listed without a lap in the season: after everyone who has one.
      ok("/api/v2/season/standings?driver=8&driver=13", array({season5[7], standing(8, 9, 0, {})})),
      ok("/api/v2/season/standings?id=1", array({standing(3, 1, 25, {E0})})),
      ok("/api/v2/season/standings?id=2", "[]"),
      ok("/api/v2/season/standings?id=3", "[]"),
      ok("/api/v2/season/standings?id=3&driver=4", array({standing(4, 1, 0, {})})),
      rejected("/api/v2/season/standings?id=1&id=2", "duplicate field `id`"),
      rejected("/api/v2/season/standings?driver=x", "driver: invalid digit found in string"),
      rejected("/api/v2/season/standings?id=40000", "id: number too large to fit in target type"),
  });
}

// The three lists answer the stored best rows, and count limits them per group. Zero gives none
// and a negative number sets no limit. The seeded track and event rows have one row per sector, so
// count 1 leaves those lists unchanged; the driver list shows the real grouping.
TEST_F(ReadApi, BestLists) {
  const std::string e1 = E(E1), e3 = E(E3);
  // For driver 4, sector 0 has the times 90, 85 and 99 and sector 1 has 30 and 25. Without count
  // the rows come in table order. With count 1 the answer is 85 and 25, with count 2 it is 85, 90,
  // 25, 30, and with count -1 all five rows come back in that grouped order, which differs from
  // the answer without count.
  check({
      // The active track is the newest event's track, 1.
      ok("/api/v2/track_best", array({tb(0), tb(1), tb(2), tb(3)})),
      ok("/api/v2/track_best?track=2", array({tb(4)})),
      ok("/api/v2/track_best?track=3", "[]"),
      ok("/api/v2/track_best?count=1", array({tb(0), tb(1), tb(2), tb(3)})),
      ok("/api/v2/track_best?count=0", "[]"),
      ok("/api/v2/track_best?count=-1&driver=5&page=1", array({tb(0), tb(1), tb(2), tb(3)})),
      rejected("/api/v2/track_best?count=", "count: cannot parse integer from empty string"),
      rejected("/api/v2/track_best?count=abc", "count: invalid digit found in string"),
      rejected("/api/v2/track_best?count=40000", "count: number too large to fit in target type"),
      rejected("/api/v2/track_best?track=", "track: cannot parse integer from empty string"),
      rejected("/api/v2/track_best?count=1&count=2", "duplicate field `count`"),

      ok("/api/v2/event_best?event=" + e1, array({eb(0), eb(1), eb(2), eb(3)})),
      ok("/api/v2/event_best?event=" + e1 + "&count=1", array({eb(0), eb(1), eb(2), eb(3)})),
      ok("/api/v2/event_best?event=" + e1 + "&count=0", "[]"),
      ok("/api/v2/event_best?event=" + E(E2), "[]"),
      rejected("/api/v2/event_best", "missing field `event`"),
      rejected("/api/v2/event_best?count=1", "missing field `event`"),

      ok("/api/v2/driver_best?driver=4", array({db(0), db(1), db(3), db(4), db(5)})),
      // One group per sector over all tracks and events, fastest first.
      ok("/api/v2/driver_best?driver=4&count=1", array({db(1), db(5)})),
      ok("/api/v2/driver_best?driver=4&count=2", array({db(1), db(0), db(5), db(3)})),
      ok("/api/v2/driver_best?driver=4&count=-1", array({db(1), db(0), db(4), db(5), db(3)})),
      ok("/api/v2/driver_best?driver=4&count=0", "[]"),
      ok("/api/v2/driver_best?driver=4&track=1", array({db(0), db(1), db(3)})),
      ok("/api/v2/driver_best?event=" + e1 + "&track=1&driver=4", array({db(0), db(3)})),
      ok("/api/v2/driver_best?driver=4&event=" + e3, array({db(4), db(5)})),
      ok("/api/v2/driver_best?driver=6", "[]"),
      rejected("/api/v2/driver_best", "missing field `driver`"),
      rejected("/api/v2/driver_best?track=1&event=1", "missing field `driver`"),
      rejected("/api/v2/driver_best?driver=4&event=", "event: cannot parse integer from empty string"),
  });
}

// Reads by id and by name. An id that parses but has no row is 404, one that does not parse is
// 400. Names must match exactly, including case and trailing spaces, and a name carried by two
// drivers is refused instead of picking one.
TEST_F(ReadApi, Drivers) {
  std::vector<std::string> all;
  for (const Driver& d : drivers) all.push_back(d.json());
  const std::string bad_id = "Invalid URL: ";
  // In a path a plus sign is an ordinary character, so Bob+Plus and Bob%2BPlus find the same
  // driver and Bob%20Plus finds none. This is the opposite of the query strings in EventList,
  // where a plus is read as a space.
  check({
      ok("/api/v2/drivers", array(all)),
      ok("/api/v2/drivers?page=2", array(all)),
      ok("/api/v2/driver/by-id/3", driver(3).json()),
      ok("/api/v2/driver/by-id/+9", driver(9).json()),
      {"/api/v2/driver/by-id/0", 404, no_type, "Not Found"},
      {"/api/v2/driver/by-id/-1", 404, no_type, "Not Found"},
      ok("/api/v2/driver/by-name/Anna%20Berg", driver(3).json()),
      ok("/api/v2/driver/by-name/Bob+Plus", driver(4).json()),
      ok("/api/v2/driver/by-name/Bob%2BPlus", driver(4).json()),
      ok("/api/v2/driver/by-name/%C3%9Cnal", driver(8).json()),
      ok("/api/v2/driver/by-name/Eve?x=1", driver(9).json()),
      {"/api/v2/driver/by-name/anna%20berg", 404, no_type, "Not Found"},
      {"/api/v2/driver/by-name/Anna%20Berg%20", 404, no_type, "Not Found"},
      {"/api/v2/driver/by-name/Bob%20Plus", 404, no_type, "Not Found"},
      {"/api/v2/driver/by-name/Dup", 400, no_type, "More than one driver with given name exists"},
      // Both drivers of the shared name stay reachable by id.
      ok("/api/v2/driver/by-id/6", driver(6).json()),
      ok("/api/v2/driver/by-id/7", driver(7).json()),
  });
  // Values that cannot become a 16-bit id, and a name whose byte FF cannot occur in UTF-8. They
  // fail while the path is read, before a lookup by id or name could answer 404.
  for (const std::string target : {"/api/v2/driver/by-id/40000", "/api/v2/driver/by-id/abc", "/api/v2/driver/by-id/1.5",
                                   "/api/v2/driver/by-name/%FF"}) {
    SCOPED_TRACE(target);
    const HttpAnswer a = http_request(target);
    EXPECT_EQ(a.status, 400);
    // rfind with position 0 can match only at the start, so this asks whether the body begins with
    // the prefix. The detail after it is left open and printed on failure.
    EXPECT_EQ(a.body.rfind(bad_id, 0), 0u) << a.body;
  }
}

// Each track carries its event ids, newest first, and its distinct seasons. Track 1 has the events
// E5, E2, E1 and E4 with the seasons none, 5, 5 and 2, which gives 2 and 5. The list ignores a
// track key, while the single read requires it and answers 404 for a track that does not exist.
TEST_F(ReadApi, Tracks) {
  const std::string t1 = track_json(tracks[0], {E5, E2, E1, E4}, {2, 5});
  const std::string t2 = track_json(tracks[1], {E6, E3, E0}, {1, 5});
  const std::string t3 = track_json(tracks[2], {}, {});
  check({
      ok("/api/v2/tracks", array({t3, t2, t1})),
      ok("/api/v2/tracks?track=1", array({t3, t2, t1})),
      ok("/api/v2/track?track=1", t1),
      ok("/api/v2/track?track=2&page=2", t2),
      ok("/api/v2/track?track=3", t3),
      {"/api/v2/track?track=9", 404, no_type, "Not Found"},
      rejected("/api/v2/track", "missing field `track`"),
      rejected("/api/v2/track?track=", "track: cannot parse integer from empty string"),
      rejected("/api/v2/track?track=x", "track: invalid digit found in string"),
      rejected("/api/v2/track?track=1&track=1", "duplicate field `track`"),
  });
}

// The live state comes from the rows seeded before the second start: the newest event E5, its
// latest history state and its one lap. The drivers follow the event's list 4, 99, 4, so driver 4
// appears twice and 99, having no row, is left out.
TEST_F(ReadApi, TvDataOfTheLoadedLiveState) {
  const std::string body =
      "{\"track\":" + tracks[0].json() + ",\"drivers\":" + array({driver(4).json(), driver(4).json()}) +
      ",\"event\":" + event(E5).json() + ",\"event_state\":{\"time\":1800000000500,\"state\":\"running\"}" +
      ",\"laps\":" + array({lap_json(E5, 4, 1)}) + "}";
  check({ok("/api/v2/tv_data", body), ok("/api/v2/tv_data?x=1", body)});
}

// A failed read ends the request without an answer and names the failure on standard
// error; the server goes on serving.
TEST_F(ReadApi, FailedReadsEndTheRequest) {
  struct Failure {
    std::string target;
    std::string message;  // the start of the stderr line
  };
  // Sends the requests one after another, so that what appears on standard error belongs to the
  // request just made. Running them side by side would mix the lines and make the count below
  // meaningless.
  auto expect_failures = [&](const std::vector<Failure>& failures) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(f.target);
      // The captured text grows over the life of the server, which earlier tests share.
      // Remembering its length beforehand cuts out just what this request adds.
      const std::size_t before = server_->stderr_text().size();
      const HttpAnswer a = http_request(f.target);
      // Status 0 stands for no HTTP answer: the connection ended without a status line.
      EXPECT_EQ(a.status, 0) << a.body;
      // The message is written before the connection is closed; its line reaches this
      // process through a pipe, so give it a moment.
      std::string err;
      // Waits up to two seconds, 200 rounds of 10 milliseconds, and leaves as soon as the text
      // ends in a newline, so half a line is not compared.
      for (int i = 0; i < 200; ++i) {
        err = server_->stderr_text().substr(before);
        if (!err.empty() && err.back() == '\n') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(err.rfind(f.message, 0), 0u) << err;
      // One failed request must leave exactly one line; a second one would mean that the failure
      // was reported twice.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  };
  const std::string e1 = E(E1);

  // Renaming a table makes queries on it fail while the database and the server's connections stay
  // up, so the failure comes from the statement itself. The data survives and returns with the
  // rename back.
  run("ALTER TABLE laps RENAME TO laps_away");
  expect_failures({
      {"/api/v2/laps", "DB Query should not fail: Execution Error: "},
      {"/api/v2/laps?page=18446744073709551615", "DB Query should not fail: Execution Error: "},  // the count read
      {"/api/v2/lap?event=1&driver=1&lap=1", "DB Query should not fail: Execution Error: "},
      {"/api/v3/event?id=" + e1, "DB Query should not fail: Execution Error: "},
      {"/api/v2/season/standings", "DB Query should not fail: Execution Error: "},
  });
  // Laps are restored before events go away, so the next failures have one cause. The single-event
  // endpoint now fails with different wording than it did a moment ago: its event read has a
  // message of its own, and the earlier one came from reading the laps.
  run("ALTER TABLE laps_away RENAME TO laps; ALTER TABLE events RENAME TO events_away");
  expect_failures({
      {"/api/v2/events", "DB Query should not fail: Execution Error: "},
      {"/api/v3/event?id=" + e1, "DB query should have no reason to fail: Execution Error: "},
      {"/api/v2/tracks", "DB Query should not fail: Execution Error: "},
      {"/api/v2/track?track=1", "DB Query should not fail: Execution Error: "},
  });
  // Four tables can be away together here because each target listed next names a failure of its
  // own read. The live event is already in the server's memory, yet the TV data set fails, since
  // it reads its track from the table.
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
  // The tables must be back under their names before the bad rows below are inserted, as those
  // statements alter drivers.
  run("ALTER TABLE tracks_away RENAME TO tracks; ALTER TABLE seasons_away RENAME TO seasons; "
      "ALTER TABLE drivers_away RENAME TO drivers; ALTER TABLE track_best_away RENAME TO track_best");

  // A row that does not fit its entity fails the whole read, in every endpoint that reads it.
  run("ALTER TABLE drivers ALTER COLUMN name DROP NOT NULL; INSERT INTO drivers (id, name) VALUES (50, NULL);"
      "ALTER TABLE laps ALTER COLUMN total_time DROP NOT NULL;"
      "INSERT INTO laps VALUES (" +
      e1 + ", 50, 3, '{}', NULL)");
  // The queries succeed this time and the failure comes from turning a row into its entity, so the
  // message says Type Error and names the column. The bad lap belongs to E1, which is part of
  // season 5, so the standings without an id meet it as well.
  expect_failures({
      {"/api/v2/drivers", "DB Query should not fail: Type Error: Missing value for column 'name'"},
      {"/api/v2/driver/by-id/50", "DB Query should not fail: Type Error: Missing value for column 'name'"},
      {"/api/v2/laps?event=" + e1, "DB Query should not fail: Type Error: Missing value for column 'total_time'"},
      {"/api/v3/event?id=" + e1, "DB Query should not fail: Type Error: Missing value for column 'total_time'"},
      {"/api/v2/season/standings", "DB Query should not fail: Type Error: Missing value for column 'total_time'"},
  });
  // The rows go first, because PostgreSQL refuses to set NOT NULL on a column while it still holds
  // a NULL.
  run("DELETE FROM drivers WHERE id = 50; ALTER TABLE drivers ALTER COLUMN name SET NOT NULL;"
      "DELETE FROM laps WHERE lap = 50; ALTER TABLE laps ALTER COLUMN total_time SET NOT NULL");

  // Served as before.
  check({ok("/api/v2/driver/by-id/3", driver(3).json()),
         ok("/api/v2/laps?event=" + E(E2) + "&driver=3",
            page({lap_json(E2, 3, 1), lap_json(E2, 3, 2)}, "0", "100", "0"))});
  // A wait of zero milliseconds just looks: no exit value means that the process is still running
  // after all these failures.
  EXPECT_EQ(server_->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

// Answers that begin while a read of the active track is under way share it: held up by a
// lock on the tracks table, a dozen of them each get the track, and when that read fails, each
// of them fails as its own read would (one line each on standard error); the next answer reads
// the track anew.
TEST(ReadApiLive, TvDataAnswersSharingATrackReadEachGetItsOutcome) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database);
  // This test has a database and a server of its own, so the locks below cannot hold up the shared
  // fixture. The track's length is sent as a string, and the answer must hold it as the number
  // 1500.
  ASSERT_EQ(post_event(R"({"time":1900000000000,"event_type":"util.set_active_track","event_data":)"
                       R"({"id":7,"name":"Seven","name_short":"S7","length":"1500"}})")
                .status,
            200);
  // The fixed start of the answer. The event that follows is not spelled out, so the checks
  // compare the prefix and leave the rest open.
  const std::string head = R"({"track":{"id":7,"name":"Seven","name_short":"S7","length":1500,"image":null,)"
                           R"("track_svg":null},"drivers":[],"event":)";
  ASSERT_EQ(http_request("/api/v2/tv_data").body.rfind(head, 0), 0u);

  constexpr int answers = 12;
  auto while_tracks_locked = [&](const std::string& then_sql) {
    // The transaction stays open after this call, and the lock with it, until then_sql commits;
    // both calls must therefore run in the same session. ACCESS EXCLUSIVE is the mode that blocks
    // even a plain SELECT, so the server's track read waits.
    cluster.run(database, "BEGIN; LOCK TABLE tracks IN ACCESS EXCLUSIVE MODE");
    std::vector<HttpAnswer> got(answers);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each writes its own element, so no
    // mutex is needed. The index is captured by value, as the loop changes it while threads start
    // up.
    for (int i = 0; i < answers; ++i) threads.emplace_back([&got, i] { got[i] = http_request("/api/v2/tv_data"); });
    // Gives the dozen requests time to arrive while the first read is still blocked. Releasing the
    // lock too early would let later answers start reads of their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cluster.run(database, then_sql);
    // The threads write into got, so they must have ended before it is returned.
    for (auto& t : threads) t.join();
    return got;
  };

  for (const HttpAnswer& a : while_tracks_locked("COMMIT")) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.rfind(head, 0), 0u) << a.body;
  }

  const std::size_t err_before = server->stderr_text().size();
  // The column is renamed inside the transaction that holds the lock, so a waiting read does not
  // get through before the column is gone. It wakes up and fails, and none of the answers sharing
  // it may get a status.
  for (const HttpAnswer& a : while_tracks_locked("ALTER TABLE tracks RENAME COLUMN name TO name_away; COMMIT"))
    EXPECT_EQ(a.status, 0) << a.body;
  std::string err;
  // The connections can be closed before the lines have come through the pipe, so this waits up to
  // two seconds for twelve of them. The exact count is checked after the loop, as the loop also
  // ends on more than twelve.
  for (int i = 0; i < 200; ++i) {
    err = server->stderr_text().substr(err_before);
    if (std::count(err.begin(), err.end(), '\n') >= answers) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), answers) << err;
  // Walks line by line: at moves to the byte after the next newline, and the final newline takes
  // it to the end of the text. 43 is the length of the expected prefix, including its trailing
  // space.
  for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1)
    EXPECT_EQ(err.compare(at, 43, "DB Query should not fail: Execution Error: "), 0) << err.substr(at);

  // With the column back, the next request must succeed. A server that kept the failed read, or
  // its outcome, for later answers would fail here.
  cluster.run(database, "ALTER TABLE tracks RENAME COLUMN name_away TO name");
  const HttpAnswer after = http_request("/api/v2/tv_data");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.rfind(head, 0), 0u) << after.body;
  EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

// Makes track 7 active and starts race 1900000001000 on it: true when both posts are answered 200.
bool start_race() {
  // The event carries the same track object as the post before it, so the race starts on the track
  // that was just made active.
  const std::string track = R"({"id":7,"name":"Seven","name_short":"S7","length":"1500"})";
  // The second post is sent only when the first was answered 200, since && stops at the first
  // false operand. The event id equals the time of its start, and the tests ask for the event by
  // that id.
  return post_event(R"({"time":1900000000000,"event_type":"util.set_active_track","event_data":)" + track + "}")
                 .status == 200 &&
         post_event(R"({"time":1900000001000,"event_type":"event.start","event_data":{"type":"race","track":)" +
                    track + R"(,"event_id":1900000001000}})")
                 .status == 200;
}

// Posts `driver`'s first lap of that race; returns the answer's status.
int post_first_lap(int driver, int time) {
  // The time that counts is laptime_raw; the laptime text is a dummy. The driver is described in
  // the same message, so a driver unknown so far needs no separate post. The two callers differ in
  // driver and time alone, and the lap number stays 1.
  return post_event(R"({"time":1900000002000,"event_type":"ui.lap_update","event_data":{"controller_id":"1",)"
                    R"("lap":1,"laptime":"x","laptime_raw":)" +
                    std::to_string(time) + R"(,"sector_1_raw":10,"driver_data":{"id":)" + std::to_string(driver) +
                    R"(,"name":"D)" + std::to_string(driver) + R"("},"car_data":{"id":2,"name":"Car"}}})")
      .status;
}

// How many of the database's backends wait on a lock, once the first does and a little
// longer for any more to come.
int backends_waiting_on_a_lock(const std::string& database, int at_least = 1) {
  // Asks on the postgres database, in a session apart from the one that holds the locks. Inside
  // that open transaction PostgreSQL would go on answering from its first snapshot of
  // pg_stat_activity, and the count would not move. The filter on datname leaves out the backends
  // of other databases.
  auto waiting = [&] {
    return std::stoi(testsupport::PgCluster::instance()
                         .run("postgres", "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                          "AND datname = " +
                                              sql(database))[0][0]
                         .value_or("0"));
  };
  // Polls for up to three seconds until the expected number waits. If it is not reached, the
  // function still returns what it finds, and the caller's check reports it.
  for (int i = 0; i < 300 && waiting() < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Without this pause a test could count one waiting backend just before eleven others join it,
  // and a missing share would go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return waiting();
}

// Answers of the laps page, the event with its laps and the drivers that begin while a read
// of the same query is under way share it: held up by locks, five answers to each of four
// queries keep at most four connections waiting (reads on one thread may also go out on one
// connection, one behind the other). Each gets what a request of its own gets, and when
// the shared read fails, each fails as its own read would (one line each on standard error).
TEST(ReadApiLive, AnswersToOneQueryShareAReadUnderWay) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database);
  ASSERT_TRUE(start_race()) << server->stderr_text();
  // Two laps are needed so that the page with limit 100 and the page with limit 1 have different
  // rows.
  for (int driver : {21, 22}) ASSERT_EQ(post_first_lap(driver, 3000), 200) << server->stderr_text();

  // The first two targets differ in limit alone. They must not share a read, as one would then
  // receive the other's page; the event and the drivers complete the four queries. The failure
  // check further down depends on the drivers being at index 3.
  const std::vector<std::string> targets = {"/api/v2/laps?event=1900000001000&limit=100",
                                            "/api/v2/laps?event=1900000001000&limit=1", "/api/v3/event?id=1900000001000",
                                            "/api/v2/drivers"};
  // Taken one at a time and without locks, these are the answers the shared reads are measured
  // against, here and again at the end.
  std::vector<HttpAnswer> alone;
  for (const std::string& t : targets) alone.push_back(http_request(t));
  for (const HttpAnswer& a : alone) ASSERT_EQ(a.status, 200) << a.body;
  // Guards the comparison below: if both pages were equal, a mix-up between them could not be
  // seen.
  EXPECT_NE(alone[0].body, alone[1].body);

  constexpr int each = 5;
  // Sends twenty requests, five to each target in turn, against three locked tables. With sharing,
  // at most four connections may wait; with a read per answer there could be more. The bound is an
  // upper one, since reads queued on a single connection show up as one waiting backend.
  auto while_locked = [&](const std::string& then_sql) {
    cluster.run(database, "BEGIN; LOCK TABLE laps, events, drivers IN ACCESS EXCLUSIVE MODE");
    std::vector<HttpAnswer> got(targets.size() * each);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = http_request(targets[i % targets.size()]); });
    EXPECT_LE(backends_waiting_on_a_lock(database), static_cast<int>(targets.size()));
    cluster.run(database, then_sql);
    for (auto& t : threads) t.join();
    return got;
  };

  const std::vector<HttpAnswer> shared = while_locked("COMMIT");
  // The request at index i went to target i modulo 4, so it is compared with the answer that
  // target gave alone, body and content type both.
  for (std::size_t i = 0; i < shared.size(); ++i) {
    EXPECT_EQ(shared[i].status, 200) << i;
    EXPECT_EQ(shared[i].body, alone[i % targets.size()].body) << i;
    EXPECT_EQ(shared[i].find_header("content-type"), alone[i % targets.size()].find_header("content-type")) << i;
  }

  // The laps' reads fail; the drivers' does not.
  const std::size_t err_before = server->stderr_text().size();
  // The laps column disappears while the reads wait. Both laps pages and the event need it; the
  // drivers do not, so their five answers must still come through.
  const std::vector<HttpAnswer> failed = while_locked("ALTER TABLE laps RENAME COLUMN total_time TO away; COMMIT");
  for (std::size_t i = 0; i < failed.size(); ++i)
    EXPECT_EQ(failed[i].status, i % targets.size() == 3 ? 200 : 0) << i << failed[i].body;
  const std::string failure = "DB Query should not fail: Execution Error: ERROR:  column \"total_time\" does not exist";
  // Counts the full message, column name included, in what was written since err_before. Other
  // lines on standard error do not disturb the count.
  auto failures = [&] {
    int n = 0;
    const std::string err = server->stderr_text().substr(err_before);
    for (std::size_t at = err.find(failure); at != std::string::npos; at = err.find(failure, at + 1)) ++n;
    return n;
  };
  // Three of the four targets read laps, with five answers each, so fifteen messages are expected
  // even though the answers shared far fewer reads.
  for (int i = 0; i < 200 && failures() < 3 * each; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(failures(), 3 * each) << server->stderr_text().substr(err_before);

  cluster.run(database, "ALTER TABLE laps RENAME COLUMN away TO total_time");
  // Once the column is back the bodies must equal the first ones, which shows that neither a
  // failure nor a partial result was kept.
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(http_request(targets[i]).body, alone[i].body) << i;
  EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

// Standings answers that begin while a read of the same season is under way, with the intake
// having written nothing meanwhile, share that read: held up by a lock on the seasons table, a
// dozen answers (listing drivers or not) keep one connection waiting, not one each. A lap the
// intake stores begins a read of its own for the answers after it; once the lock goes, each
// answer is what a request of its own gets.
TEST(ReadApiLive, StandingsAnswersShareASeasonReadUntilTheIntakeWrites) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database);
  // The season must exist before the race starts for the race to count in it. It begins at 0 and
  // has no end, so it covers the race's time; in TvDataFollowsTheIntake, where there is no season,
  // the event gets a null season_id.
  cluster.run(database, "INSERT INTO seasons (title, start_date, end_date) VALUES ('Open', 0, NULL)");
  ASSERT_TRUE(start_race()) << server->stderr_text();
  ASSERT_EQ(post_first_lap(21, 3000), 200) << server->stderr_text();

  // Passes n as the number to wait for and then requires exactly n, so both too few and too many
  // waiting connections fail.
  auto expect_waiting = [&](int n) { EXPECT_EQ(backends_waiting_on_a_lock(database, n), n); };
  const std::vector<std::string> targets = {"/api/v2/season/standings", "/api/v2/season/standings?driver=22&driver=99"};
  constexpr int answers = 12;
  std::vector<HttpAnswer> got(2 * answers);
  std::vector<std::thread> threads;
  // Starts a dozen requests that alternate between the two targets and store their answers from
  // index from on. Both calls start at an even index, so the parity of i tells later which target
  // an answer belongs to.
  auto ask = [&](int from) {
    for (int i = from; i < from + answers; ++i)
      threads.emplace_back([&got, &targets, i] { got[i] = http_request(targets[i % 2]); });
  };

  // Locks the seasons and nothing else. The intake can still store a lap, and the post in the
  // middle has to be answered 200 while the standings reads hang.
  cluster.run(database, "BEGIN; LOCK TABLE seasons IN ACCESS EXCLUSIVE MODE");
  ask(0);
  // Twelve answers, with and without listed drivers, wait on one read: the driver filter is
  // applied per answer and does not need a query of its own.
  expect_waiting(1);
  // This write is the turning point. Answers that begin after it must not join the older read,
  // which might not contain the new lap, so a second backend appears for the next dozen.
  ASSERT_EQ(post_first_lap(22, 2900), 200) << server->stderr_text();
  ask(answers);
  expect_waiting(2);
  cluster.run(database, "COMMIT");
  for (auto& t : threads) t.join();

  // Driver 22 wins with 2900 against 3000. The same bodies are expected from the first dozen too:
  // their read was held up until after the second lap had been stored.
  const std::string all = R"([{"driver":22,"rank":1,"points":25,"races":[1900000001000]},)"
                          R"({"driver":21,"rank":2,"points":18,"races":[1900000001000]}])";
  // Driver 99 has no lap and is added behind the two ranked drivers, hence rank 3, while driver 21
  // is left out because he was not asked for.
  const std::string listed = R"([{"driver":22,"rank":1,"points":25,"races":[1900000001000]},)"
                             R"({"driver":99,"rank":3,"points":0,"races":[]}])";
  // Requests made after the lock is gone, without any sharing, fix what the 24 collected answers
  // are then compared with.
  for (const std::string& target : targets) EXPECT_EQ(http_request(target).body, target == targets[0] ? all : listed);
  for (int i = 0; i < 2 * answers; ++i) {
    EXPECT_EQ(got[i].status, 200) << i;
    EXPECT_EQ(got[i].body, i % 2 ? listed : all) << i;
  }
  EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

// A fresh installation starts on track 0, which has no tracks row; the intake then sets a
// track, starts an event and posts laps, and the TV data set follows.
TEST(ReadApiLive, TvDataFollowsTheIntake) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database);
  // Measured after the start, so that lines written while starting up do not count in the check
  // for silence below.
  const std::size_t err_before = server->stderr_text().size();

  // Having no track is answered with 503 and a text and leaves standard error empty. This sets it
  // apart from a failed read, which closes the connection without an answer and writes a line.
  const HttpAnswer no_track = http_request("/api/v2/tv_data");
  EXPECT_EQ(no_track.status, 503);
  EXPECT_EQ(no_track.find_header("content-type").value_or(no_type), text_type);
  EXPECT_EQ(no_track.body, "Any set Track ID should be valid");
  EXPECT_EQ(server->stderr_text().substr(err_before), "");
  // No season at all: no standings.
  check({ok("/api/v2/season/standings", "[]"),
         ok("/api/v2/season", "null"),
         ok("/api/v2/drivers", "[]"),
         ok("/api/v2/tracks", "[]"),
         {"/api/v2/driver/by-name/x", 404, no_type, "Not Found"}});

  const std::string track = R"({"id":7,"name":"Seven","name_short":"S7","length":"1500"})";
  ASSERT_EQ(
      post_event(R"({"time":1900000000000,"event_type":"util.set_active_track","event_data":)" + track + "}").status,
      200);
  // The row as the endpoints must show it: the length has become a number, and the two columns the
  // post does not mention are null.
  const std::string track_row =
      R"({"id":7,"name":"Seven","name_short":"S7","length":1500,"image":null,"track_svg":null})";
  const HttpAnswer before = http_request("/api/v2/tv_data");
  EXPECT_EQ(before.status, 200);
  // The event between the prefix and the laps is not spelled out; what is fixed is that it has no
  // drivers and no laps yet.
  EXPECT_EQ(before.body.rfind("{\"track\":" + track_row + ",\"drivers\":[],\"event\":", 0), 0u) << before.body;
  EXPECT_NE(before.body.find(",\"laps\":[]}"), std::string::npos) << before.body;

  ASSERT_EQ(post_event(R"({"time":1900000001000,"event_type":"event.start","event_data":{"type":"race","track":)" +
                       track + R"(,"event_id":1900000001000}})")
                .status,
            200);
  // Builds a lap message whose number also moves its time, by one millisecond a lap. The driver's
  // name is derived from the id, matching live_driver below.
  auto lap = [](int n, int driver, int time) {
    return R"({"time":)" + std::to_string(1900000002000 + n) +
           R"(,"event_type":"ui.lap_update","event_data":{"controller_id":"1","lap":)" + std::to_string(n) +
           R"(,"laptime":"x","laptime_raw":)" + std::to_string(time) + R"(,"sector_1_raw":10,"driver_data":{"id":)" +
           std::to_string(driver) + R"(,"name":"Live )" + std::to_string(driver) +
           R"("},"car_data":{"id":2,"name":"Car"}}})";
  };
  ASSERT_EQ(post_event(lap(1, 21, 3000)).status, 200) << server->stderr_text();
  ASSERT_EQ(post_event(lap(1, 22, 2900)).status, 200) << server->stderr_text();

  const HttpAnswer live = http_request("/api/v2/tv_data");
  ASSERT_EQ(live.status, 200);
  // A driver first seen in a lap message has the id and name from that message and null in the
  // other columns.
  auto live_driver = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":"Live )" + std::to_string(id) +
           R"(","name_short":null,"picture":null,"start_no":null,"start_no_color_background":null,)"
           R"("start_no_color_text":null,"start_no_color_border":null,"start_no_text_style":null})";
  };
  const std::string d21 = live_driver(21), d22 = live_driver(22);
  EXPECT_EQ(
      live.body.rfind(
          "{\"track\":" + track_row + ",\"drivers\":[" + d21 + "," + d22 + "],\"event\":{\"id\":1900000001000,", 0),
      0u)
      << live.body;
  // The event began without drivers; the ids 21 and 22 entered its list through their laps, in the
  // order these were posted. Only the time of the state is left open, so the text stops right
  // before it.
  EXPECT_NE(live.body.find(R"("driver_ids":[21,22],"season_id":null},"event_state":{"time":)"), std::string::npos)
      << live.body;
  EXPECT_NE(live.body.find(
                R"(,"laps":[{"event_id":1900000001000,"lap":1,"driver_id":21,"sector_times":[10],"total_time":3000},)"
                R"({"event_id":1900000001000,"lap":1,"driver_id":22,"sector_times":[10],"total_time":2900}]})"),
            std::string::npos)
      << live.body;

  // The stored rows are read back through the other endpoints at once.
  check({
      ok("/api/v3/event?id=1900000001000",
         "{" +
             live.body.substr(live.body.find("\"event\":{") + 9,
                              live.body.find("},\"event_state\"") - live.body.find("\"event\":{") - 9) +
             ",\"standings\":[[22,25],[21,18]]}"),
      ok("/api/v2/driver/by-name/Live%2021", d21),
      ok("/api/v2/track?track=7", "{\"events\":[1900000001000],\"seasons\":[]," + track_row.substr(1)),
  });
  // The best list is asked without a track, so it follows the active one, track 7. Sector 0 holds
  // the time of the whole lap, and 2900 by driver 22 has replaced the 3000 that was stored first.
  const HttpAnswer best = http_request("/api/v2/track_best?count=1");
  EXPECT_EQ(best.status, 200);
  EXPECT_NE(best.body.find(R"({"track":7,"sector":0,"event":1900000001000,"lap":1,"driver":22,"time":2900})"),
            std::string::npos)
      << best.body;

  // The laps list follows each change of the live list on every worker thread: one more lap,
  // then a new event with a lap of its own (each connection goes to the next thread, so four
  // reads see both threads, each having answered before).
  auto laps_of_tv_data = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      const HttpAnswer a = http_request("/api/v2/tv_data");
      const std::size_t at = a.body.find(",\"laps\":");
      // Keeps the tail of the body from the laps on. If the request failed or has no laps, the
      // whole body is kept instead, so that the failed comparison shows what came back.
      out.push_back(a.status == 200 && at != std::string::npos ? a.body.substr(at) : a.body);
    }
    return out;
  };
  // Ends without the closing brackets, so it can be finished as it is or continued with a third
  // lap.
  const std::string first_two =
      R"(,"laps":[{"event_id":1900000001000,"lap":1,"driver_id":21,"sector_times":[10],"total_time":3000},)"
      R"({"event_id":1900000001000,"lap":1,"driver_id":22,"sector_times":[10],"total_time":2900})";
  EXPECT_EQ(laps_of_tv_data(), std::vector<std::string>(4, first_two + "]}"));
  ASSERT_EQ(post_event(lap(2, 21, 2800)).status, 200) << server->stderr_text();
  EXPECT_EQ(
      laps_of_tv_data(),
      std::vector<std::string>(
          4, first_two +
                 R"(,{"event_id":1900000001000,"lap":2,"driver_id":21,"sector_times":[10],"total_time":2800}]})"));
  // A new event must empty the live laps on both threads, even though the laps of the previous
  // race stay in the table.
  ASSERT_EQ(post_event(R"({"time":1900000009000,"event_type":"event.start","event_data":{"type":"race","track":)" +
                       track + R"(,"event_id":1900000009000}})")
                .status,
            200);
  EXPECT_EQ(laps_of_tv_data(), std::vector<std::string>(4, R"(,"laps":[]})"));
  // Lap number 3 is the first lap of this event, and its time, 1900000002003, lies before the
  // event's start. It still belongs to the new event: the running event decides, not the time or
  // the number.
  ASSERT_EQ(post_event(lap(3, 22, 2700)).status, 200) << server->stderr_text();
  EXPECT_EQ(laps_of_tv_data(),
            std::vector<std::string>(
                4, R"(,"laps":[{"event_id":1900000009000,"lap":3,"driver_id":22,"sector_times":[10],"total_time":2700}]})"));
}

}  // namespace
