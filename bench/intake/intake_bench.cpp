// The lap intake under load: 20 000 laps of 8 drivers (all three sectors, a new record every
// now and then) posted to POST /api/v2/events by 1 and by 16 keep-alive clients while 100
// Socket.IO clients listen, against its floor: the same SQL statements of each lap, rendered
// by the same builders, issued back to back through plain blocking libpq on one connection
// (no HTTP, no JSON, no Socket.IO). Both run against one throwaway cluster in the same run.
#include "blocking_libpq.hpp"
#include "http_client.hpp"
#include "race_control.hpp"
#include "socketio_listeners.hpp"
#include "quorvel_db/entity/cars.hpp"
#include "quorvel_db/entity/driver_best.hpp"
#include "quorvel_db/entity/driver_car.hpp"
#include "quorvel_db/entity/drivers.hpp"
#include "quorvel_db/entity/event_best.hpp"
#include "quorvel_db/entity/events.hpp"
#include "quorvel_db/entity/laps.hpp"
#include "quorvel_db/entity/track_best.hpp"
#include "quorvel_db/entity/tracks.hpp"
#include "orm/orm.hpp"
#include "testsupport/pg_cluster.hpp"
#include "testsupport/process.hpp"
#include "testsupport/server_process.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace entity = quorvel_db::entity;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Measures lap intake twice over, once through the running server and once as bare SQL on one
// blocking connection, and prints the two as ratios. lap_of makes the same kind of laps for both
// sides from an index, post_laps sends them over HTTP, and FloorIntake turns them into statements
// that Floor executes; stats_of reduces either side's latencies to a Stats. main sets the order:
// server, active track, listeners, then an event start before each posted run, and the floor last,
// on the same database but with its own track and event.
constexpr int total_laps = 20000, drivers = 8, listeners = 100;
// The three ids lie 86400000 apart, so each run stores its laps under an event of its own and lap
// numbers can start again at 1 without clashing.
constexpr std::int64_t event_single = 1767225600000, event_multi = event_single + 86400000,
                       event_floor = event_single + 2 * 86400000;

// One lap of a run: lap i belongs to driver i % 8 + 1; every 400th lap of a run is a new
// record on all slots (times that fall below every earlier one).
struct Lap {
  // With 20000 laps over 8 drivers the number runs from 1 to 2500, well inside 16 bits.
  std::int16_t driver, number;
  std::array<std::int32_t, 3> sectors;
  std::int32_t total;
};

// Depends on nothing but its arguments, so any thread can build any lap and runs can be repeated.
// Ordinary sectors lie in 20000..22999: i = 0 gives 20000, 21503 and 20006, total 61509. With
// record_base 15000, i = 399 gives three sectors of 15000, i = 799 three of 14999, down to 14951
// at i = 19999. Since 399 % 8 is 7, these record laps all belong to driver 8.
Lap lap_of(int i, std::int32_t record_base) {
  Lap l{static_cast<std::int16_t>(i % drivers + 1), static_cast<std::int16_t>(i / drivers + 1), {}, 0};
  for (int k = 0; k < 3; ++k) {
    // The unsigned products wrap around by design of the type, which scatters neighbouring laps
    // over the range; signed arithmetic would overflow here.
    const std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u + static_cast<std::uint32_t>(k) * 40503u;
    l.sectors[k] = i % 400 == 399 ? record_base - i / 400 : 20000 + static_cast<std::int32_t>(h % 3000);
    l.total += l.sectors[k];
  }
  return l;
}

std::string lap_body(const Lap& l) { return bench::lap_body(l.driver, l.number, l.sectors); }

// Filled by stats_of for both sides, so that print can divide one rate by the other.
struct Stats {
  double laps_per_second = 0, p50_ms = 0, p99_ms = 0;
};

// Takes the samples by value because it sorts them. There must be at least one, since at()
// subtracts 1 from an unsigned size.
Stats stats_of(std::vector<double> latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    // The index is rounded down, without interpolation: for 20000 samples p50 reads index 9999 and
    // p99 index 19799.
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  // The rate comes from the wall time of the whole run, not from the sum of latencies, which
  // overlap when several clients post at once.
  return {static_cast<double>(latencies.size()) / seconds, at(0.50), at(0.99)};
}

// ---- the server side ----

Stats post_laps(int connections, std::int32_t record_base) {
  // Shared by all the workers: whoever is free takes the next lap, so a slow connection does not
  // hold back a fixed share of the work. With 16 clients the laps may therefore reach the server
  // slightly out of order.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  // One vector per connection, written by its own thread alone, so samples need no lock; they are
  // merged after the join.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<bench::HttpClient>> clients;
  // The client objects are built before the clock starts, and the vector is not resized while
  // threads use it.
  for (int c = 0; c < connections; ++c) clients.push_back(std::make_unique<bench::HttpClient>());
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      // fetch_add hands every index to exactly one thread. Each thread overshoots once to learn
      // that it is done, so the counter ends at total_laps plus the number of connections.
      for (int i; (i = next.fetch_add(1)) < total_laps;) {
        const std::string body = lap_body(lap_of(i, record_base));
        // The body is rendered before this point, so a latency covers the request and its answer
        // alone; the rendering still counts in the run's total time.
        const auto t0 = Clock::now();
        // Refusals are counted here and thrown after the join, because an exception leaving a
        // thread's function would end the whole process.
        if (clients[static_cast<std::size_t>(c)]->post_event(body) != 200) failures.fetch_add(1);
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A single refused lap voids the run: its latency was sampled too, and a rate with missing laps
  // could not be compared with the floor.
  if (failures) throw std::runtime_error(std::to_string(failures.load()) + " laps were not taken");
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return stats_of(std::move(all), seconds);
}

// For the set-up requests outside the timed runs; a refusal throws, as the laps that follow would
// have nothing valid to build on.
void post_ok(const std::string& body) {
  bench::HttpClient c;
  if (c.post_event(body) != 200) throw std::runtime_error("refused: " + body);
}

// The lap bodies are built from driver, number and sectors, without an event id, so this has to
// come before the laps of a run.
void start_event(std::int64_t id) { post_ok(bench::event_start_body(id)); }

// 100 Socket.IO clients spread over a few node processes, so that the clients keep up with
// what the server sends; they count what they receive. As in one process, one client polls,
// one uses WebSocket alone and the others upgrade. The first two have a process to
// themselves: a polling client must ask again within the server's queue of 128 packets, which
// at over 2000 events a second a process busy with 25 WebSocket clients does not manage.
std::vector<bench::ListenerGroup> listener_groups() {
  constexpr int processes = 5;
  std::vector<bench::ListenerGroup> groups{{2, 0, ""}};
  for (int p = 1; p < processes; ++p) {
    // Each boundary is computed from the total rather than by adding a rounded size, so the groups
    // join up without gaps. The 98 remaining clients start at 2, 26, 51 and 75, in groups of 24,
    // 25, 24 and 25, which with the first two makes 100.
    const int first = 2 + (p - 1) * (listeners - 2) / (processes - 1);
    groups.push_back({2 + p * (listeners - 2) / (processes - 1) - first, first, ""});
  }
  return groups;
}

// Returns a server that was ready and still running 300 ms later. The extra wait matters because a
// process that cannot bind the port may end just after it is started.
std::unique_ptr<testsupport::ServerProcess> start_server(const std::string& database, unsigned threads) {
  auto& pg = testsupport::PgCluster::instance();
  testsupport::ServerProcess::Options o;
  o.env = {{"PGHOST", pg.host()},    {"PGPORT", std::to_string(pg.port())},
           {"PGUSER", pg.user()},    {"PGPASSWORD", pg.password()},
           {"PGDATABASE", database}, {"QUORVEL_WORKER_THREADS", std::to_string(threads)}};
  o.workdir = "/tmp";
  // Port 3000 is fixed: wait while another run on this machine holds it.
  for (int attempt = 0;; ++attempt) {
    auto s = std::make_unique<testsupport::ServerProcess>(o);
    s->wait_ready();
    if (!s->wait_exit(300ms)) return s;
    // Only a port conflict is worth another try; any other exit, or a conflict on the attempt
    // numbered 1000, is reported with the server's own error text.
    if (s->stderr_text().find("Address already in use") == std::string::npos || attempt == 1000)
      throw std::runtime_error("the server ended: " + s->stderr_text());
    std::this_thread::sleep_for(300ms);
  }
}

// ---- the floor: the same statements through blocking libpq ----

// A parameter's text; nullopt for NULL.
std::optional<std::string> param_text(const orm::Value& v) {
  // Picks the text form by the type the variant holds, since Floor sends its parameters in text
  // format.
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        // The empty alternative stands for SQL NULL, which run passes to libpq as a null pointer.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          // What is left is a list of numbers, written as a PostgreSQL array literal: 20000, 21503
          // and 20006 become {20000,21503,20006}, and an empty list becomes {}.
          std::string out = "{";
          for (std::size_t i = 0; i < x.size(); ++i) out += (i ? "," : "") + std::to_string(x[i]);
          return out + "}";
        }
      },
      v.data);
}

// Owns one connection and sends one statement at a time, waiting for each answer, so the floor
// pays a full round trip per statement and never runs two at once.
class Floor {
 public:
  explicit Floor(const pg::ConnectParams& params) : conn_(bench::connect_blocking(params)) {}
  ~Floor() { PQfinish(conn_); }

  // Runs a statement (prepared on first use); the rows as text.
  std::vector<std::vector<std::string>> run(const orm::Statement& s) {
    // The SQL text is the key, so statements that differ just in their parameters share one
    // prepared plan. The names s0, s1 and so on follow the map's size and stay unique because
    // nothing is erased.
    auto it = prepared_.find(s.sql);
    if (it == prepared_.end()) {
      const std::string name = "s" + std::to_string(prepared_.size());
      // No parameter types are given, so the server infers them from the statement. This extra
      // round trip falls into the lap that first uses the SQL.
      PGresult* r = PQprepare(conn_, name.c_str(), s.sql.c_str(), 0, nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(conn_));
      PQclear(r);
      it = prepared_.emplace(s.sql, name).first;
    }
    std::vector<std::optional<std::string>> texts;
    for (const auto& v : s.params) texts.push_back(param_text(v));
    std::vector<const char*> ptrs;
    // The pointers refer into the strings of texts, so that vector has to be complete before the
    // first one is taken and must live until the call returns; growing it later could move short
    // strings.
    for (const auto& t : texts) ptrs.push_back(t ? t->c_str() : nullptr);
    PGresult* r =
        PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(ptrs.size()), ptrs.data(), nullptr, nullptr, 0);
    const auto st = PQresultStatus(r);
    std::vector<std::vector<std::string>> rows;
    // A select ends here with its rows; BEGIN, COMMIT and writes that return nothing end with
    // PGRES_COMMAND_OK and give an empty result. Any other status throws.
    if (st == PGRES_TUPLES_OK) {
      for (int row = 0; row < PQntuples(r); ++row) {
        rows.emplace_back();
        // PQgetvalue gives an empty string for NULL, so callers that convert to numbers may read
        // just the columns that are filled.
        for (int c = 0; c < PQnfields(r); ++c) rows.back().push_back(PQgetvalue(r, row, c));
      }
    } else if (st != PGRES_COMMAND_OK) {
      const std::string e = PQerrorMessage(conn_);
      PQclear(r);
      throw std::runtime_error(e);
    }
    PQclear(r);
    return rows;
  }

 private:
  PGconn* conn_ = nullptr;
  // SQL text to statement name; valid for as long as conn_ is open, since prepared statements
  // belong to the session.
  std::map<std::string, std::string> prepared_;
};

// Takes the SQL and parameters out of the ORM's write without running it there, so Floor can send
// them itself. A conflict with an existing row is an error here.
template <class E>
orm::Statement insert_statement(typename E::Model row) {
  return orm::insert_write<E>(orm::ActiveModel<typename E::Model>(std::move(row)))->statement;
}
// For rows that may be present already, such as cars and drivers 1 to 8, which the server runs
// used in the same database; an existing row is left as it is.
template <class E>
orm::Statement insert_or_ignore_statement(typename E::Model row) {
  return orm::insert_write<E>(orm::ActiveModel<typename E::Model>(std::move(row)), orm::OnConflict::do_nothing)
      ->statement;
}
// Callers set the columns to change on the ActiveModel first; the Model it was made from supplies
// the row's key.
template <class E>
orm::Statement update_statement(const orm::ActiveModel<typename E::Model>& am) {
  return orm::update_write<E>(am)->statement;
}

// One scope's loaded records: sector -> (event, lap, driver) of the lap that holds it.
struct Held {
  // The holder's time is not kept here; check fetches it from the lap these three fields identify.
  std::int64_t event;
  std::int16_t lap, driver;
};

// What the intake does for one lap of a known car and driver (the first lap of each driver
// also adds the car, the driver and the event link), as the statements it sends.
class FloorIntake {
 public:
  // Keeps a reference, so the Floor must outlive this object; floor_laps declares it first for
  // that reason.
  FloorIntake(Floor& db, std::int16_t track, std::int64_t event) : db_(db), track_(track), event_(event) {}

  // Reads first, then writes in one transaction. Once all records exist, an ordinary lap costs 3
  // record selects, 12 holder lookups, BEGIN, the lap insert and COMMIT, 18 statements in all; a
  // lap that wins everything adds 12 updates and makes 30. The very first lap has no holders to
  // look up but 4 statements to join and 12 record inserts, so 22.
  void lap(const Lap& l) {
    namespace tb = entity::track_best;
    namespace eb = entity::event_best;
    namespace db = entity::driver_best;
    if (!known_[static_cast<std::size_t>(l.driver)]) join(l);

    // The four numbers are zero-based result columns for sector, event, lap and driver. They
    // differ between the three tables and must follow any change in their column order.
    auto track = load(orm::find<tb::Entity>().filter(orm::eq(tb::Column::track, track_)).statement(), 1, 2, 3, 4);
    auto event = load(orm::find<eb::Entity>().filter(orm::eq(eb::Column::event, event_)).statement(), 1, 0, 2, 3);
    // Filtered by event as well, so a driver's bests start afresh in a new event, while the
    // track's records carry over.
    auto driver = load(orm::find<db::Entity>()
                           .filter(orm::eq(db::Column::driver, l.driver))
                           .filter(orm::eq(db::Column::track, track_))
                           .filter(orm::eq(db::Column::event, event_))
                           .statement(),
                       1, 3, 4, 2);
    // All decisions are made before this lap is stored, so it is compared with earlier laps and
    // never with itself.
    std::array<int, 4> track_win{}, event_win{}, driver_win{};  // 0 none, 1 update, 2 insert
    for (int slot = 0; slot <= 3; ++slot) {
      // Slot 0 is the total time and slots 1 to 3 are the sectors; the three write loops below use
      // the same mapping.
      const std::int32_t value = slot == 0 ? l.total : l.sectors[static_cast<std::size_t>(slot - 1)];
      track_win[slot] = check(track, slot, value);
      event_win[slot] = check(event, slot, value);
      driver_win[slot] = check(driver, slot, value);
    }

    // The lap and its records in one transaction, as the intake stores them.
    std::vector<std::int32_t> sectors(l.sectors.begin(), l.sectors.end());
    db_.run(orm::Statement{"BEGIN", {}});
    db_.run(insert_or_ignore_statement<entity::laps::Entity>({event_, l.number, l.driver, sectors, l.total}));

    // Writes go scope by scope, track, event, then driver, and within each by slot from 0 to 3.
    for (int slot = 0; slot <= 3; ++slot) {
      const std::int32_t value = slot == 0 ? l.total : l.sectors[static_cast<std::size_t>(slot - 1)];
      const auto s = static_cast<std::int16_t>(slot);
      if (track_win[slot] == 2) db_.run(insert_statement<tb::Entity>({track_, s, event_, l.number, l.driver, value}));
      if (track_win[slot] == 1) {
        // The zeros are mere fillers for the Model: all four of those columns are set to this
        // lap's values before the update is built.
        tb::ActiveModel am(tb::Model{track_, s, 0, 0, 0, 0});
        am.set<tb::Column::event>(event_);
        am.set<tb::Column::lap>(l.number);
        am.set<tb::Column::driver>(l.driver);
        am.set<tb::Column::time>(value);
        db_.run(update_statement<tb::Entity>(am));
      }
    }
    for (int slot = 0; slot <= 3; ++slot) {
      const std::int32_t value = slot == 0 ? l.total : l.sectors[static_cast<std::size_t>(slot - 1)];
      const auto s = static_cast<std::int16_t>(slot);
      if (event_win[slot] == 2) db_.run(insert_statement<eb::Entity>({event_, s, l.number, l.driver, value}));
      if (event_win[slot] == 1) {
        // Event and slot pick the row; the three fields after them are again replaced through set.
        eb::ActiveModel am(eb::Model{event_, s, 0, 0, 0});
        am.set<eb::Column::lap>(l.number);
        am.set<eb::Column::driver>(l.driver);
        am.set<eb::Column::time>(value);
        db_.run(update_statement<eb::Entity>(am));
      }
    }
    for (int slot = 0; slot <= 3; ++slot) {
      const std::int32_t value = slot == 0 ? l.total : l.sectors[static_cast<std::size_t>(slot - 1)];
      const auto s = static_cast<std::int16_t>(slot);
      if (driver_win[slot] == 2) db_.run(insert_statement<db::Entity>({track_, s, l.driver, event_, l.number, value}));
      if (driver_win[slot] == 1) {
        // The row was loaded by this same event, so setting the event column repeats the value it
        // already has; lap and time are what change.
        db::ActiveModel am(db::Model{track_, s, l.driver, event_, 0, 0});
        am.set<db::Column::event>(event_);
        am.set<db::Column::lap>(l.number);
        am.set<db::Column::time>(value);
        db_.run(update_statement<db::Entity>(am));
      }
    }
    // One commit per lap, so the floor also pays for making every lap durable. If a statement
    // throws before this, closing the connection rolls the lap back.
    db_.run(orm::Statement{"COMMIT", {}});
  }

 private:
  // Runs before the lap's transaction, so each of its four statements commits by itself. It has to
  // finish first, as the lap refers to the driver.
  void join(const Lap& l) {
    const std::string n = std::to_string(l.driver);
    db_.run(insert_or_ignore_statement<entity::cars::Entity>({l.driver, "Car " + n, std::nullopt, 32, {}, {}}));
    db_.run(insert_or_ignore_statement<entity::drivers::Entity>(
        {l.driver, "Driver " + n, std::nullopt, std::nullopt, l.driver, {}, {}, {}, std::nullopt}));
    db_.run(insert_statement<entity::driver_car::Entity>({l.driver, l.driver, event_}));
    ids_.push_back(l.driver);
    entity::events::ActiveModel am(entity::events::Model{event_, "", "", track_, std::nullopt, std::nullopt});
    // The whole list is written again at every join: the third driver's first lap stores {1,2,3}.
    am.set<entity::events::Column::driver_ids>(ids_);
    db_.run(update_statement<entity::events::Entity>(am));
    // Set last, so a driver counts as known after all the statements have succeeded.
    known_[static_cast<std::size_t>(l.driver)] = true;
  }

  // Rows of a record select: sector in column `sector_col`, the holder's event, lap and driver.
  std::map<int, Held> load(const orm::Statement& s, int sector_col, int event_col, int lap_col, int driver_col) {
    // Holds at most one entry per slot; a slot without a row is simply absent, which check takes
    // as a record yet to be founded.
    std::map<int, Held> out;
    for (const auto& row : db_.run(s))
      out[std::stoi(row[static_cast<std::size_t>(sector_col)])] = {
          std::stoll(row[static_cast<std::size_t>(event_col)]),
          static_cast<std::int16_t>(std::stoi(row[static_cast<std::size_t>(lap_col)])),
          static_cast<std::int16_t>(std::stoi(row[static_cast<std::size_t>(driver_col)]))};
    return out;
  }

  // 2: founds the slot; 1: beats the holder, whose lap is looked up; 0: keeps it.
  int check(const std::map<int, Held>& records, int slot, std::int32_t value) {
    // Called twelve times per lap, and every call with a holder queries again, even when one lap
    // holds several slots.
    auto it = records.find(slot);
    if (it == records.end()) return 2;
    namespace laps = entity::laps;
    const auto rows = db_.run(orm::find<laps::Entity>()
                                  .filter(orm::eq(laps::Column::event_id, it->second.event))
                                  .filter(orm::eq(laps::Column::driver_id, it->second.driver))
                                  .filter(orm::eq(laps::Column::lap, it->second.lap))
                                  .limit(1)
                                  .statement());
    // at() throws if the record points to a lap that is not stored, instead of reading past the
    // end.
    const auto& held = rows.at(0);
    std::int32_t record = 0;
    if (slot == 0) {
      record = std::stoi(held[4]);
    } else {
      std::string list = held[3].substr(1, held[3].size() - 2);  // "{a,b,c}"
      // Cuts one leading element per step. For slot 3 of {20000,21503,20006} two cuts leave 20006;
      // for slot 2 one cut leaves 21503,20006, and stoi stops at the comma.
      for (int k = 1; k < slot; ++k) list = list.substr(list.find(',') + 1);
      record = std::stoi(list);
    }
    // Strictly less, so an equal time leaves the earlier holder in place.
    return value < record ? 1 : 0;
  }

  Floor& db_;
  std::int16_t track_;
  std::int64_t event_;
  // Indexed by driver number from 1 to 8; element 0 stays unused.
  std::array<bool, drivers + 1> known_{};
  // Drivers in the order they joined, the source of the event's driver_ids.
  std::vector<std::int16_t> ids_;
};

Stats floor_laps(const pg::ConnectParams& params, std::int32_t record_base) {
  Floor db(params);
  // Track and event are stored before the clock starts. The joins of the eight drivers and the
  // first preparation of each statement fall inside the timed loop.
  db.run(insert_statement<entity::tracks::Entity>({2, "Floor", {}, {}, {}, {}}));
  db.run(insert_statement<entity::events::Entity>({event_floor, "Floor", "race", 2, std::nullopt, std::nullopt}));
  FloorIntake intake(db, 2, event_floor);
  std::vector<double> latencies;
  // Reserved up front so that growing the vector does not disturb the timing.
  latencies.reserve(total_laps);
  const auto start = Clock::now();
  for (int i = 0; i < total_laps; ++i) {
    const Lap l = lap_of(i, record_base);
    const auto t0 = Clock::now();
    intake.lap(l);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return stats_of(std::move(latencies), std::chrono::duration<double>(Clock::now() - start).count());
}

void print(const char* name, const Stats& s, const Stats& floor) {
  std::printf("  %-28s %8.0f laps/s  p50 %6.3f ms  p99 %6.3f ms   %.2fx floor laps/s\n", name, s.laps_per_second,
              s.p50_ms, s.p99_ms, s.laps_per_second / floor.laps_per_second);
}

}  // namespace

int main() {
  try {
    const char* src = std::getenv("QUORVEL_SOURCE_DIR");
    const std::string source_dir = src ? src : ".";
    auto& pg = testsupport::PgCluster::instance();
    const std::string database = pg.create_database();
    // The load client and the Socket.IO clients run on this machine too: unless told
    // otherwise, the server gets half of the cores.
    const char* workers = std::getenv("QUORVEL_WORKER_THREADS");
    // An unset, non-numeric or non-positive value falls back to half the hardware threads, but at
    // least 2: 16 give 8, and an unknown count, reported as 0, gives 2.
    const unsigned threads = workers && std::atoi(workers) > 0 ? static_cast<unsigned>(std::atoi(workers))
                                                               : std::max(2u, std::thread::hardware_concurrency() / 2);
    auto server = start_server(database, threads);

    // The server runs use track 1 and the floor track 2, so neither side meets records set by the
    // other.
    post_ok(R"({"time":1,"event_type":"util.set_active_track","event_data":{"id":1,"name":"Bench"}})");
    // The constructor returns once all clients have joined, so none of them misses the start of
    // the first run.
    bench::Listeners sockets(source_dir, listener_groups());
    start_event(event_single);
    const Stats single = post_laps(1, 15000);
    start_event(event_multi);
    // Both server runs share a track whose records the first one lowered to 14951 per sector;
    // starting at 14000 lets this run's record laps beat them again.
    const Stats multi = post_laps(16, 14000);
    // Ends the listener processes before the floor is timed, so they do not take processor time
    // from it.
    const bench::Listeners::Received received = sockets.finish();
    const Stats floor = floor_laps(pg.params(database), 13000);
    // Copied while the process object still exists; the next line destroys it.
    const std::string errors = server->stderr_text();
    server.reset();

    std::printf(
        "%d laps of %d drivers per run, all sectors, a new record every 400 laps; %d Socket.IO clients; "
        "server on %u worker threads\n",
        total_laps, drivers, listeners, threads);
    std::printf("  %-28s %8.0f laps/s  p50 %6.3f ms  p99 %6.3f ms\n", "floor (libpq, same SQL)", floor.laps_per_second,
                floor.p50_ms, floor.p99_ms);
    print("quorvel, 1 client", single, floor);
    print("quorvel, 16 clients", multi, floor);
    std::printf(
        "  goal: >= 0.80x floor laps/s, p99 <= 2 ms; fewest events one Socket.IO client received: %ld; "
        "clients dropped: %d\n",
        received.fewest, received.dropped);
    // A floor p99 of 0 gives a ratio of 0 rather than a division by zero.
    const double p99x = floor.p99_ms > 0 ? single.p99_ms / floor.p99_ms : 0;
    // The rate goal applies to both server runs, the latency goal to the single client alone,
    // since the floor has one connection too.
    const bool met = single.laps_per_second >= 0.8 * floor.laps_per_second &&
                     multi.laps_per_second >= 0.8 * floor.laps_per_second && p99x <= 1.5;
    std::printf("  goal: >= 0.80x floor laps/s with 1 and 16 clients, 1 client's p99 <= 1.5x the floor's (%.2fx): %s\n",
                p99x, met ? "met" : "not met");
    // The expected line is 34 characters long with its newline, so starting with it and being no
    // longer means stderr holds exactly that. Anything else is printed, an empty text included.
    if (errors.find("There should be a track available\n") != 0 || errors.size() > 34)
      std::printf("server stderr:\n%s\n", errors.c_str());
    // Missing the goal does not change the exit code; 1 is kept for runs that could not be
    // completed.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "intake bench failed: %s\n", e.what());
    return 1;
  }
}
