// The read endpoints of the server against the same reads of a Go service, in a closed loop
// (wrk, 64 connections) and an open one (our generator, open_loop.hpp), on one throwaway
// cluster in the same run.
//
// Thread settings. The headline is every server as users run it: ours with
// QUORVEL_WORKER_THREADS unset (one worker thread per hardware thread, plus its side
// thread), the Go peers with GOMAXPROCS unset. Beside it, every server at 4 threads. The
// servers of both settings take turns in the same rounds.
//
// The same URL from 64 clients. Each database read is set against its floor: the same SQL
// statements, prepared, through plain blocking libpq (no HTTP, no JSON) on 64 connections,
// and for reference on 10, the size of the server's pool. The database holds 1 season, 200
// events, 40 drivers and 200 000 laps. The live-race read (/api/v2/tv_data) answers mostly
// from memory, and its cost is the size of its answer, so it is set against the bound of
// the same HTTP server answering a body of the same bytes, built once at start
// (bound_server.cpp): once with the 1000 laps of the seeded current event and once with
// 5000.
//
// The peers: the same reads as a Go service on net/http and pgx (peer/), on the same
// database with a pool of the same size, once as it is and once with -singleflight, where
// requests for the same URL share an answer under way, as ours share a read. Before a read
// is measured, the peer's answer is checked to be the same JSON as ours, and the sharing
// peer's the same bytes as the peer's; a read whose answers differ is not measured against
// the peer. The tables against the peers give each side's median over the rounds, and the
// cores that the side's server and PostgreSQL used.
//
// Distinct keys. Visitors mostly ask for different things, so the servers also answer
// requests for many distinct keys (mixes.hpp) on a season of four races posted through our
// own intake (race_season.hpp): laps pages, single laps, drivers by id, a mix of those with
// events, and the season's same-URL reads. A sample of every mix is compared first, and any
// difference stops the benchmark before it measures a mix.
//
// The open loop, at the headline setting: requests due at Poisson arrival times at a fixed
// offered rate over 256 connections, latency counted from each request's due time, on the
// distinct single laps, the distinct laps pages, the mix and the season's standings. The
// rate starts at 1000/s and rises x1.25 a step; a server leaves the ladder at the first step
// whose p99 passes 25 ms, or where an answer fails, a connection drops or it falls behind
// the offered rate, in each of as many tries as there are rounds. The table gives the
// highest rate each server held, and each one's p99 at the highest rate all held. The
// generator is first checked to hold the ladder's top against a server of one small fixed
// answer.
//
// The base. With QUORVEL_BASE_BINARY_DIR, the server of another checkout's build runs as a
// fourth side in the same rounds and ladders, for before-and-after figures in one run. It
// needs port 3000 as ours does, so the two take turns on it, each started afresh (and warmed
// up) when its turn comes; so do ours at the two thread settings.
#include "blocking_libpq.hpp"
#include "http_client.hpp"
#include "mixes.hpp"
#include "open_loop.hpp"
#include "proc.hpp"
#include "season_seed.hpp"
#include "server_options.hpp"
#include "quorvel_db/entity/drivers.hpp"
#include "quorvel_db/entity/events.hpp"
#include "quorvel_db/entity/laps.hpp"
#include "quorvel_db/entity/seasons.hpp"
#include "quorvel_db/entity/tracks.hpp"
#include "orm/orm.hpp"
#include "testsupport/files.hpp"
#include "testsupport/http_request.hpp"
#include "testsupport/pg_cluster.hpp"
#include "testsupport/process.hpp"
#include "testsupport/server_process.hpp"
#include "timing.hpp"

#include <boost/json.hpp>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace entity = quorvel_db::entity;
using bench::Clock;
using bench::process_cpu_seconds;

namespace {

constexpr int connections = 64;
constexpr int pool_size = 10;  // the server's pool
constexpr std::int64_t first_event = bench::season_first_event;
constexpr int event_count = bench::season_events, driver_count = bench::season_drivers,
              laps_per_driver = bench::season_laps_per_driver;
constexpr std::int64_t probe_event = first_event + 100 * 1000;                 // an event in the middle
constexpr std::int64_t newest_event = first_event + (event_count - 1) * 1000;  // the live one
constexpr int big_race_laps_per_driver = 125;                                  // 5000 live laps

// Raises the live event to 5000 laps.
std::string big_race_sql() {
  return "INSERT INTO laps (event_id, lap, driver_id, sector_times, total_time) SELECT " +
         std::to_string(newest_event) + ", l, d, ARRAY[10000 + l, 11000 + d, 9000], 30000 + (l * 13 + d * 31) % 5000 " +
         "FROM generate_series(" + std::to_string(laps_per_driver + 1) + ", " +
         std::to_string(big_race_laps_per_driver) + ") l, generate_series(1, " + std::to_string(driver_count) +
         ") d; ANALYZE;";
}

// ---- the floor: the endpoint's statements through blocking libpq ----

struct Sql {
  std::string text;
  std::vector<std::string> params;
};

std::string param_text(const orm::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else
          throw std::logic_error("unexpected parameter type");
      },
      v.data);
}

Sql sql_of(const orm::Statement& s) {
  Sql out{s.sql, {}};
  for (const auto& v : s.params) out.params.push_back(param_text(v));
  return out;
}

// The statements each endpoint runs, rendered by the same builders as the handlers use.
std::vector<Sql> laps_page_statements() {
  namespace laps = entity::laps;
  auto listing = orm::find<laps::Entity>();
  listing.filter(orm::eq(laps::Column::event_id, probe_event))
      .filter(orm::Condition::always())
      .order_by(laps::Column::event_id)
      .order_by(laps::Column::lap)
      .order_by(laps::Column::driver_id);
  auto page = listing;
  page.limit(100).offset(0);
  return {sql_of(page.statement()), sql_of(listing.count_statement())};
}

std::vector<Sql> event_statements() {
  auto event = orm::find<entity::events::Entity>();
  event.filter(orm::eq(entity::events::Column::id, probe_event)).limit(1);
  auto laps = orm::find<entity::laps::Entity>();
  laps.filter(orm::eq(entity::laps::Column::event_id, probe_event));
  return {sql_of(event.statement()), sql_of(laps.statement())};
}

std::vector<Sql> drivers_statements() { return {sql_of(orm::find<entity::drivers::Entity>().statement())}; }

std::vector<Sql> standings_statements() {
  auto newest = orm::find<entity::seasons::Entity>();
  newest.order_by(entity::seasons::Column::id, orm::Order::desc).limit(1);
  auto season_events = orm::find<entity::events::Entity>();
  season_events.columns({entity::events::Column::id})
      .filter(orm::eq(entity::events::Column::season_id, std::int16_t{1}));
  auto laps = orm::find<entity::laps::Entity>();
  laps.filter(orm::in(entity::laps::Column::event_id, season_events));
  return {sql_of(newest.statement()), sql_of(laps.statement())};
}

std::vector<Sql> tv_statements() {
  auto track = orm::find<entity::tracks::Entity>();
  track.filter(orm::eq(entity::tracks::Column::id, std::int16_t{1})).limit(1);
  return {sql_of(track.statement())};
}

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
  double cpu_us = 0;          // the server's CPU time per request, where it was measured
  double server_cores = 0;    // the server's CPU seconds per second of the run, the same way
  double postgres_cores = 0;  // those of the cluster's processes
};

// Of the figures of several rounds, each figure's median (the mean of the middle two for an
// even count).
Figures median(const std::vector<Figures>& rounds) {
  auto middle = [&](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(f.*field);
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  return {middle(&Figures::per_second), middle(&Figures::p99_ms), middle(&Figures::cpu_us),
          middle(&Figures::server_cores), middle(&Figures::postgres_cores)};
}

Figures best(const std::vector<Figures>& rounds) {
  Figures kept;
  for (const Figures& f : rounds) bench::keep_best(kept, f);
  return kept;
}

double p99(std::vector<double>& ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(static_cast<double>(ms.size()) * 0.99))];
}

// The Go peer's columns of a row: its req/s and p99, ours over its req/s, ours over its p99.
std::string peer_columns(const Figures& ours, const Figures& go, bool measured) {
  char out[96];
  if (!measured)
    std::snprintf(out, sizeof out, "%9s %8s %7s %7s", "differs", "-", "-", "-");
  else
    std::snprintf(out, sizeof out, "%9.0f %8.3f %7.2f %7.2f", go.per_second, go.p99_ms,
                  go.per_second > 0 ? ours.per_second / go.per_second : 0, go.p99_ms > 0 ? ours.p99_ms / go.p99_ms : 0);
  return out;
}

Figures libpq_floor(const pg::ConnectParams& params, const std::vector<Sql>& statements, double seconds,
                    int connections) {
  // Named once: the names are the same on every connection.
  std::vector<std::string> names;
  for (std::size_t s = 0; s < statements.size(); ++s) names.push_back(std::string("s").append(std::to_string(s)));
  std::vector<PGconn*> conns;
  for (int i = 0; i < connections; ++i) {
    PGconn* c = bench::connect_blocking(params);
    for (std::size_t s = 0; s < statements.size(); ++s) {
      PGresult* r = PQprepare(c, names[s].c_str(), statements[s].text.c_str(), 0, nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "prepare failed: %s\n", PQerrorMessage(c));
        std::exit(1);
      }
      PQclear(r);
    }
    conns.push_back(c);
  }
  std::vector<std::vector<const char*>> args;
  for (const Sql& s : statements) {
    args.emplace_back();
    for (const auto& p : s.params) args.back().push_back(p.c_str());
  }
  std::vector<std::vector<double>> latencies(connections);
  const bench::Timed t = bench::run_threads(connections, seconds, [&](int i, Clock::time_point end) {
    PGconn* c = conns[i];
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      for (std::size_t s = 0; s < statements.size(); ++s) {
        PGresult* r =
            PQexecPrepared(c, names[s].c_str(), static_cast<int>(args[s].size()), args[s].data(), nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) std::abort();
        PQclear(r);
      }
      latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  });
  for (PGconn* c : conns) PQfinish(c);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return Figures{static_cast<double>(all.size()) / t.elapsed, p99(all)};
}

// ---- our server under wrk ----

double to_ms(std::string v) {
  double scale = 1;
  if (v.size() > 2 && v.compare(v.size() - 2, 2, "us") == 0) {
    scale = 0.001;
    v.resize(v.size() - 2);
  } else if (v.size() > 2 && v.compare(v.size() - 2, 2, "ms") == 0) {
    v.resize(v.size() - 2);
  } else if (!v.empty() && v.back() == 's') {
    scale = 1000;
    v.pop_back();
  }
  return std::atof(v.c_str()) * scale;
}

// The fields of /proc/<pid>/stat from the third (the state) on, so that fields[n - 3] is
// field n of proc(5); empty when the process has gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks: the fields are counted after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream words(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(w);
  return fields;
}

// CPU seconds the test cluster's processes have used so far: the postmaster's own and those
// of the children it has reaped (backends that ended, with cutime and cstime), and those of
// its children alive now.
double postgres_cpu_seconds() {
  std::ifstream pid_file(testsupport::PgCluster::instance().data_dir() + "/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pid_file >> postmaster)) return 0;
  auto ticks = [](const std::vector<std::string>& f, int from, int to) {
    double t = 0;
    for (int n = from; n <= to && n - 3 < static_cast<int>(f.size()); ++n) t += std::atof(f[n - 3].c_str());
    return t;
  };
  double total = ticks(stat_fields(postmaster), 14, 17);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = stat_fields(std::stoi(name));
    if (f.size() > 1 && std::atoi(f[1].c_str()) == postmaster) total += ticks(f, 14, 15);
  }
  return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// wrk against the origin, on `path` or, with a script, on the paths the script draws, after
// a warm-up run of a second unless `warm_up` is false; with a server pid, also the server's
// CPU time per request and cores used, and always the cores the cluster used meanwhile.
Figures wrk(const std::string& path, double seconds, const std::string& origin = "http://127.0.0.1:3000",
            pid_t server = 0, const std::string& script = {}, bool warm_up = true) {
  const std::string url = origin + path;
  const std::string program = testsupport::find_program("wrk");
  std::vector<std::string> args = {program, "-t4", "-c64", "--timeout", "60s"};
  if (!script.empty()) args.insert(args.end(), {"-s", script});
  std::string out;
  if (warm_up) {
    auto warming = args;
    warming.insert(warming.end(), {"-d1s", url});
    testsupport::run_command(warming, out);
    out.clear();
  }
  args.insert(args.end(), {"-d" + std::to_string(static_cast<int>(seconds)) + "s", "--latency", url});
  const double cpu_before = server ? process_cpu_seconds(server) : 0;
  const double postgres_before = postgres_cpu_seconds();
  const auto start = Clock::now();
  const int rc = testsupport::run_command(args, out);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = server ? process_cpu_seconds(server) - cpu_before : 0;
  const double postgres = postgres_cpu_seconds() - postgres_before;
  if (rc != 0) throw std::runtime_error("wrk failed: " + out);
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
    std::fprintf(stderr, "%s: %s\n", (script.empty() ? path : script).c_str(), out.c_str());
  Figures f;
  f.server_cores = cpu / elapsed;
  f.postgres_cores = postgres / elapsed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") f.per_second = std::atof(second.c_str());
    if (first == "99%") f.p99_ms = to_ms(second);
    if (second == "requests" && std::atof(first.c_str()) > 0) f.cpu_us = cpu * 1e6 / std::atof(first.c_str());
  }
  return f;
}

// ---- thread settings, and the servers set against each other ----

// A thread setting: every server at its own default (no count: ours one worker thread per
// hardware thread plus its side thread, the Go peers with GOMAXPROCS unset), or all at
// the same count.
struct Threads {
  std::optional<unsigned> count;

  std::string label() const { return count ? std::to_string(*count) + " threads" : "default"; }
  // The worker threads our HTTP runtime has at this setting, which the bound server is given.
  unsigned runtime_threads() const { return count ? *count : std::max(1u, std::thread::hardware_concurrency()); }
};

struct Settings {
  double seconds = 3;  // of each closed-loop run
  int rounds = 2;
  std::vector<Threads> threads;  // the headline setting first
  bool closed = true, open = true;
  std::string base_binary;  // the base's server binary; empty: no base
  std::string only;         // BENCH_ONLY

  bool measured(const std::string& name) const { return name.find(only) != std::string::npos; }
  bool with_base() const { return !base_binary.empty(); }
  // Each step of the open loop's ladder lasts half a closed-loop run.
  double open_step() const { return std::max(1.0, seconds / 2); }
};

// The servers: ours, the Go peer, the Go peer whose requests for the same URL share an
// answer under way (go-sf), and, when given, our server as another checkout built it.
enum Kind { ours_kind, go_kind, shared_kind, base_kind };
constexpr int kind_count = 4;
constexpr std::array<const char*, kind_count> kind_names = {"ours", "go", "go-sf", "base"};
using PerKind = std::array<bool, kind_count>;  // the servers a read is measured on

// A server at a thread setting (an index into Settings::threads).
struct Side {
  Kind kind;
  std::size_t setting;
};

// Every side of `kinds` at every setting, in the order in which they take turns.
std::vector<Side> sides_of(const Settings& run, const PerKind& kinds) {
  std::vector<Side> out;
  for (std::size_t s = 0; s < run.threads.size(); ++s)
    for (int k = 0; k < kind_count; ++k)
      if (kinds[k]) out.push_back({static_cast<Kind>(k), s});
  return out;
}

// Ours and the base serve on port 3000 (the server's fixed port); the Go peers of the two
// settings on 3002 to 3005, the bound servers on 3001 and 3006.
constexpr std::array<int, 2> bound_ports = {3001, 3006};
int port_of(Side side) {
  if (side.kind == ours_kind || side.kind == base_kind) return 3000;
  return 3002 + 2 * static_cast<int>(side.setting) + (side.kind == shared_kind ? 1 : 0);
}
std::string origin_of(Side side) { return "http://127.0.0.1:" + std::to_string(port_of(side)); }
std::string origin_of(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::unique_ptr<testsupport::ServerProcess> start_server(const std::string& database, std::optional<unsigned> threads,
                                                         const std::string& binary = testsupport::server_binary()) {
  auto options = bench::server_options(database, threads, "quorvel-read-bench");
  options.binary = binary;
  return testsupport::start_serving(options, std::chrono::seconds(600));
}

// A fresh database with the schema and the seed; `extra_sql` runs after the seed.
std::string seeded_database(const std::string& extra_sql = {}) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  start_server(database, 1).reset();  // creates the schema
  cluster.run(database, bench::season_seed_sql() + extra_sql);
  return database;
}

// The bound server on `port`, answering with `body`.
std::unique_ptr<testsupport::ServerProcess> start_bound(unsigned threads, const std::string& body, int port) {
  const std::string file = (testsupport::make_temp_dir("quorvel-read-bound") / "tv_data.json").string();
  std::ofstream(file, std::ios::binary) << body;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testsupport::ServerProcess::Options o;
  o.binary = std::string(std::getenv("QUORVEL_BINARY_DIR")) + "/bench/read/read_bound_server";
  o.args = {address, file, std::to_string(threads)};
  auto bound = std::make_unique<testsupport::ServerProcess>(o);
  if (!bound->wait_for_line("Listening on " + address, std::chrono::seconds(10)))
    throw std::runtime_error("the bound server did not start: " + bound->stderr_text());
  return bound;
}

// The Go peer on a database of the test cluster, on `port`, with `threads` threads for its
// goroutines (none: GOMAXPROCS unset); `shared`: the one whose requests for the same URL
// share an answer under way.
std::unique_ptr<testsupport::ServerProcess> start_peer(const std::string& database, std::optional<unsigned> threads,
                                                       bool shared, int port) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testsupport::ServerProcess::Options o;
  o.binary = std::string(std::getenv("QUORVEL_BINARY_DIR")) + "/bench/read/go/read_peer";
  o.args = {address};
  if (shared) o.args.insert(o.args.begin(), "-singleflight");
  for (const auto& [k, v] : cluster.environment(database)) o.env[k] = v;
  o.env["PGSSLMODE"] = "disable";
  o.env["PGPASSFILE"] = "/nonexistent";
  o.env["GOMAXPROCS"] = threads ? std::optional(std::to_string(*threads)) : std::nullopt;
  auto peer = std::make_unique<testsupport::ServerProcess>(o);
  if (!peer->wait_for_line("Listening on " + address, std::chrono::seconds(30)))
    throw std::runtime_error("the Go peer did not start: " + peer->stderr_text());
  return peer;
}

// The servers of one database, each started when it is first measured. Ours and the base
// both need port 3000, so they take turns on it: the one that is to be measured replaces
// the other (and the same server at the other setting). The Go peers keep running, except
// while a floor needs the cluster's connections that their idle pools hold.
class Servers {
 public:
  Servers(const Settings& run, std::string database) : run_(run), database_(std::move(database)) {}

  // Starts `side`'s server unless it runs; its pid.
  pid_t serve(Side side) {
    const std::optional<unsigned> threads = run_.threads[side.setting].count;
    const Key key{side.kind, side.setting};
    if (side.kind == ours_kind || side.kind == base_kind) {
      if (!on_port_ || on_port_key_ != key) {
        on_port_.reset();
        served_.erase(on_port_key_);
        on_port_ = start_server(database_, threads,
                                side.kind == base_kind ? run_.base_binary : testsupport::server_binary());
        on_port_key_ = key;
      }
      return on_port_->pid();
    }
    auto& peer = peers_[key];
    if (!peer) peer = start_peer(database_, threads, side.kind == shared_kind, port_of(side));
    return peer->pid();
  }

  // True the first time `side`'s server, since it was last started, is given the load
  // named `load` (a path or a mix): a run that is to be warmed up.
  bool first_time(Side side, const std::string& load) {
    return served_[{side.kind, side.setting}].insert(load).second;
  }

  void stop_peers() {
    for (const auto& [key, peer] : peers_) served_.erase(key);
    peers_.clear();
  }

 private:
  using Key = std::pair<int, std::size_t>;
  const Settings& run_;
  std::string database_;
  std::unique_ptr<testsupport::ServerProcess> on_port_;
  Key on_port_key_{ours_kind, 0};
  std::map<Key, std::unique_ptr<testsupport::ServerProcess>> peers_;
  std::map<Key, std::set<std::string>> served_;
};

// ---- checking the peers' answers against ours ----

// The body of a 200 answer to GET origin + path.
std::string fetch(const std::string& origin, const std::string& path) {
  std::string out;
  if (testsupport::run_command({testsupport::find_program("curl"), "-sS", "--fail", origin + path}, out) != 0)
    throw std::runtime_error("GET " + origin + path + ": " + out);
  return out;
}

// Sorts the lists whose order our answer does not promise: the drivers (read without ORDER
// BY) by id, the season standings' rows by driver and each row's races by id. Every other
// list keeps its order.
void sort_unordered(const std::string& path, boost::json::value& answer) {
  if (!answer.is_array()) return;
  auto& list = answer.as_array();
  auto by = [](const char* key) {
    return [key](const boost::json::value& a, const boost::json::value& b) {
      return a.as_object().at(key).to_number<std::int64_t>() < b.as_object().at(key).to_number<std::int64_t>();
    };
  };
  if (path == "/api/v2/drivers") std::sort(list.begin(), list.end(), by("id"));
  if (path == "/api/v2/season/standings") {
    for (auto& row : list) {
      auto& races = row.as_object().at("races").as_array();
      std::sort(races.begin(), races.end(), [](const boost::json::value& a, const boost::json::value& b) {
        return a.to_number<std::int64_t>() < b.to_number<std::int64_t>();
      });
    }
    std::sort(list.begin(), list.end(), by("driver"));
  }
}

// Where two JSON values first differ ("" when they are equal); objects compare by key,
// whatever the order of their members.
std::string first_difference(const boost::json::value& a, const boost::json::value& b, const std::string& at) {
  if (a.kind() != b.kind()) return at + ": " + boost::json::serialize(a) + " against " + boost::json::serialize(b);
  if (a.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
      if (auto d = first_difference(x[i], y[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
    if (x.size() != y.size())
      return at + ": " + std::to_string(x.size()) + " elements against " + std::to_string(y.size());
    return {};
  }
  if (a.is_object()) {
    const auto &x = a.as_object(), &y = b.as_object();
    for (const auto& [key, value] : x) {
      const std::string where = at + "." + std::string(key);
      if (!y.contains(key)) return where + ": missing in the peer's answer";
      if (auto d = first_difference(value, y.at(key), where); !d.empty()) return d;
    }
    for (const auto& [key, value] : y)
      if (!x.contains(key)) return at + "." + std::string(key) + ": only in the peer's answer";
    return {};
  }
  if (a != b) return at + ": " + boost::json::serialize(a) + " against " + boost::json::serialize(b);
  return {};
}

// The answers are checked at the headline setting: they do not depend on the threads.
constexpr Side ours_checked{ours_kind, 0}, go_checked{go_kind, 0}, shared_checked{shared_kind, 0};

// Why the peer's answer to `path` is not ours, or "" when it is the same JSON.
std::string peer_difference(const std::string& path) {
  try {
    boost::json::value ours = boost::json::parse(fetch(origin_of(ours_checked), path));
    boost::json::value peer = boost::json::parse(fetch(origin_of(go_checked), path));
    sort_unordered(path, ours);
    sort_unordered(path, peer);
    return first_difference(ours, peer, "answer");
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Why the sharing peer's answer to `path` is not the plain peer's bytes, or "" when it is.
std::string shared_peer_difference(const std::string& path) {
  try {
    const std::string plain = fetch(origin_of(go_checked), path);
    const std::string shared = fetch(origin_of(shared_checked), path);
    if (plain == shared) return {};
    std::size_t at = 0;
    while (at < std::min(plain.size(), shared.size()) && plain[at] == shared[at]) ++at;
    return "the bytes differ from offset " + std::to_string(at) + " (" + std::to_string(plain.size()) +
           " bytes without sharing, " + std::to_string(shared.size()) + " with)";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Why the three servers' answers to a path of a mix are not the same, or "" when they are:
// ours and the peer's as JSON, the sharing peer's as the peer's bytes. Every path of the
// mixes names a stored row, so a null answer is a fault of the seed.
std::string mix_path_difference(const std::string& path) {
  try {
    const std::string ours = fetch(origin_of(ours_checked), path);
    const std::string go = fetch(origin_of(go_checked), path);
    const std::string shared = fetch(origin_of(shared_checked), path);
    const boost::json::value a = boost::json::parse(ours), b = boost::json::parse(go);
    if (a.is_null()) return "our answer is null";
    if (auto d = first_difference(a, b, "answer"); !d.empty()) return "the Go peer's answer is not ours: " + d;
    if (shared != go) return "the sharing Go peer's bytes are not the peer's";
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

void serve_checked(Servers& servers) {
  for (const Side side : {ours_checked, go_checked, shared_checked}) servers.serve(side);
}

// ---- the closed loop: rounds, rows and goals ----

// What a row is held to against the Go peers; printed as goal lines, never asserted.
enum class Goal { same_url_fast, same_url, tv_data, distinct_laps_pages, distinct };

struct Row {
  std::string name;
  Goal goal = Goal::distinct;
  PerKind with{};                                   // the servers it was measured on
  std::vector<std::array<Figures, kind_count>> at;  // per thread setting: each server's median over the rounds
};

struct OpenRow {
  std::string name;
  PerKind with{};
  std::array<double, kind_count> held{};      // the highest rate held; 0: not even the first step's
  std::array<bool, kind_count> at_top{};      // held every step of the ladder: its rate is a lower bound
  double all_held = 0;                        // the highest rate every server held
  std::array<double, kind_count> p99_at_all_held{};
};

struct Report {
  std::vector<Row> rows;
  std::vector<OpenRow> open_rows;
  bool peer_differs = false;  // a same-URL read was not set against a peer
  bool mixes_differ = false;  // the peer's answers to the mixes' samples were not ours
};

// The servers a same-URL read is measured on: ours (and the base, when given) always; the
// Go peer when its answer to `path` is ours as JSON, the sharing peer when its bytes are
// also the peer's. A difference is printed and kept in the report.
PerKind measured_kinds(Servers& servers, const std::string& path, const Settings& run, Report& report) {
  serve_checked(servers);
  const std::string go = peer_difference(path);
  if (!go.empty())
    std::fprintf(stderr, "the Go peer's answer to %s is not ours, so it is not measured: %s\n", path.c_str(),
                 go.c_str());
  const std::string shared = go.empty() ? shared_peer_difference(path) : std::string();
  if (!shared.empty())
    std::fprintf(stderr, "the sharing Go peer's answer to %s is not the peer's, so it is not measured: %s\n",
                 path.c_str(), shared.c_str());
  if (!go.empty() || !shared.empty()) report.peer_differs = true;
  return {true, go.empty(), go.empty() && shared.empty(), run.with_base()};
}

// One round of `run` on each of `sides`, the side that goes first moving on by one each
// round, so that none always runs first; each figure is added to its side's list.
template <class Run>
void run_round(int round, const std::vector<Side>& sides, std::vector<std::vector<Figures>>& figures, Run run) {
  for (std::size_t k = 0; k < sides.size(); ++k) {
    const std::size_t i = (static_cast<std::size_t>(round) + k) % sides.size();
    figures[i].push_back(run(sides[i]));
  }
}

// wrk on `side`'s server, started first unless it runs; warmed up first when it has not had
// this load since it started.
Figures closed_run(Servers& servers, Side side, const std::string& path, double seconds,
                   const std::string& script = {}) {
  const pid_t pid = servers.serve(side);
  const bool warm_up = servers.first_time(side, script.empty() ? path : script);
  return wrk(path, seconds, origin_of(side), pid, script, warm_up);
}

// The rounds' figures of `side` (none when it was not measured).
const std::vector<Figures>& figures_of(const std::vector<Side>& sides, const std::vector<std::vector<Figures>>& figures,
                                       Side side) {
  static const std::vector<Figures> none;
  for (std::size_t i = 0; i < sides.size(); ++i)
    if (sides[i].kind == side.kind && sides[i].setting == side.setting) return figures[i];
  return none;
}

Row make_row(std::string name, Goal goal, const PerKind& with, const Settings& run, const std::vector<Side>& sides,
             const std::vector<std::vector<Figures>>& figures) {
  Row row{std::move(name), goal, with, std::vector<std::array<Figures, kind_count>>(run.threads.size())};
  for (std::size_t s = 0; s < run.threads.size(); ++s)
    for (int k = 0; k < kind_count; ++k) row.at[s][k] = median(figures_of(sides, figures, {static_cast<Kind>(k), s}));
  return row;
}

std::string describe_settings(const Settings& run) {
  std::string out;
  for (const Threads& t : run.threads) {
    if (!out.empty()) out += "; ";
    out += t.count ? t.label() + " (QUORVEL_WORKER_THREADS=" + std::to_string(*t.count) +
                         ", GOMAXPROCS=" + std::to_string(*t.count) + ", the bound server's runtime the same)"
                   : "default (QUORVEL_WORKER_THREADS and GOMAXPROCS unset: ours one worker per hardware thread"
                     " plus its side thread, Go's own default; the bound server on " +
                         std::to_string(t.runtime_threads()) + " threads)";
  }
  return out;
}

void print_peer_header(const Settings& run) {
  std::printf("%-44s %-10s %9s %8s %5s %5s  %9s %8s %5s %5s  %9s %8s %5s %5s", "read", "threads", "ours/s", "p99 ms", "srv", "pg", "go/s", "p99 ms", "srv", "pg", "go-sf/s", "p99 ms", "srv",
              "pg");
  if (run.with_base()) std::printf("  %9s %8s %5s %5s", "base/s", "p99 ms", "srv", "pg");
  std::printf("  %7s %7s%s\n", "ours/go", "ours/sf", run.with_base() ? " ours/base" : "");
}

void print_row(const Row& r, std::size_t setting, const Settings& run) {
  const auto& at = r.at[setting];
  auto side = [&](Kind k) {
    char out[64];
    if (r.with[k])
      std::snprintf(out, sizeof out, "%9.0f %8.3f %5.2f %5.2f", at[k].per_second, at[k].p99_ms, at[k].server_cores,
                    at[k].postgres_cores);
    else
      std::snprintf(out, sizeof out, "%9s %8s %5s %5s", "differs", "-", "-", "-");
    return std::string(out);
  };
  auto ratio = [&](Kind k, int width) {
    char out[16];
    if (r.with[k] && at[k].per_second > 0)
      std::snprintf(out, sizeof out, "%*.2f", width, at[ours_kind].per_second / at[k].per_second);
    else
      std::snprintf(out, sizeof out, "%*s", width, "-");
    return std::string(out);
  };
  std::printf("%-44s %-10s %s  %s  %s", r.name.c_str(), run.threads[setting].label().c_str(), side(ours_kind).c_str(),
              side(go_kind).c_str(), side(shared_kind).c_str());
  if (run.with_base()) std::printf("  %s", side(base_kind).c_str());
  std::printf("  %s %s", ratio(go_kind, 7).c_str(), ratio(shared_kind, 7).c_str());
  if (run.with_base()) std::printf(" %s", ratio(base_kind, 9).c_str());
  std::printf("\n");
  std::fflush(stdout);
}

void print_rows_measured(const Row& r, const Settings& run) {
  for (std::size_t s = 0; s < run.threads.size(); ++s) print_row(r, s, run);
}

// One line per goal that a measured row has, at the headline setting: met, or the rows
// that miss it.
void print_peer_goals(const std::vector<Row>& rows, const Settings& run) {
  struct Line {
    std::optional<Goal> goal;  // none: the p99 goal, which every row has
    const char* text;
  };
  const Line lines[] = {
      {Goal::distinct, "distinct single laps, drivers and the mix: ours/go >= 1.5 and ours/go-sf >= 1.3"},
      {Goal::distinct_laps_pages, "distinct laps pages: ours/go >= 1.4"},
      {Goal::same_url_fast, "same URL, the laps page and drivers: ours/go-sf >= 1.5"},
      {Goal::same_url, "same URL, v3/event and the season standings: ours/go-sf >= 1.3"},
      {Goal::tv_data, "same URL, tv_data: ours/go-sf >= 1.2"},
      {std::nullopt, "every read: ours' p99 <= both peers'"},
  };
  const std::string setting = run.threads.front().label();
  for (const Line& line : lines) {
    bool any = false;
    std::string missed;
    for (const Row& r : rows) {
      if (line.goal && r.goal != *line.goal) continue;
      any = true;
      const auto& at = r.at.front();
      const Figures &ours = at[ours_kind], &go = at[go_kind], &shared = at[shared_kind];
      const double vs_go = r.with[go_kind] && go.per_second > 0 ? ours.per_second / go.per_second : 0;
      const double vs_shared =
          r.with[shared_kind] && shared.per_second > 0 ? ours.per_second / shared.per_second : 0;
      bool met = false;
      if (!line.goal) {
        met = r.with[go_kind] && r.with[shared_kind] && ours.p99_ms <= go.p99_ms && ours.p99_ms <= shared.p99_ms;
      } else {
        switch (*line.goal) {
          case Goal::same_url_fast: met = vs_shared >= 1.5; break;
          case Goal::same_url: met = vs_shared >= 1.3; break;
          case Goal::tv_data: met = vs_shared >= 1.2; break;
          case Goal::distinct_laps_pages: met = vs_go >= 1.4; break;
          case Goal::distinct: met = vs_go >= 1.5 && vs_shared >= 1.3; break;
        }
      }
      if (!met) missed += (missed.empty() ? "" : ", ") + r.name;
    }
    if (any)
      std::printf("goal at %s: %s: %s%s\n", setting.c_str(), line.text, missed.empty() ? "met" : "not met by ",
                  missed.c_str());
  }
}

// ---- the same URL from 64 clients ----

// The database reads against their floor, tv_data against its bound, each also against the
// Go peers (best of the rounds), at every thread setting; every read's row of the table
// against the peers (medians) is kept for later.
void same_url_reads(const Settings& run, Report& report) {
  struct Endpoint {
    std::string path;
    std::vector<Sql> statements;
    Goal goal;
  };
  const std::vector<Endpoint> endpoints = {
      {"/api/v2/laps?event=" + std::to_string(probe_event) + "&limit=100", laps_page_statements(), Goal::same_url_fast},
      {"/api/v3/event?id=" + std::to_string(probe_event), event_statements(), Goal::same_url},
      {"/api/v2/drivers", drivers_statements(), Goal::same_url_fast},
      {"/api/v2/season/standings", standings_statements(), Goal::same_url},
  };
  const bool tv_data = run.measured("/api/v2/tv_data");
  if (!tv_data &&
      std::none_of(endpoints.begin(), endpoints.end(), [&](const Endpoint& e) { return run.measured(e.path); }))
    return;

  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = seeded_database();
  const std::string big_race = seeded_database(big_race_sql());
  auto servers = std::make_unique<Servers>(run, database);
  const std::string headline = run.threads.front().label();

  std::printf(
      "wrk -t4 -c64 -d%.0fs, each run after a warm-up of 1 s; the servers' pools at %d connections; floors and"
      " bounds the best of %d rounds, as the servers' figures in this table\n",
      run.seconds, pool_size, run.rounds);
  std::printf(
      "go: the Go peer (net/http, pgx pool of %d), its answers checked to be our JSON first (drivers and season"
      " standings compared without order); ours/go and p99 x: ours over the peer's\n",
      pool_size);
  std::printf("database reads against libpq on %d connections (and on %d), same statements:\n", connections, pool_size);
  std::printf("%-44s %-10s %11s %8s %11s %8s %7s %7s %11s %7s %9s %8s %7s %7s\n", "endpoint", "threads", "ours req/s",
              "p99 ms", "floor req/s", "p99 ms", "ratio", "p99 x", "floor@10/s", "ratio", "go req/s", "p99 ms",
              "ours/go", "p99 x");
  bool met = true;
  // Against the Go peer: every database read at 1.5x its rate with a p99 no higher; tv_data
  // at 0.9 of the bound and faster than the peer.
  bool beats_peer = true;
  bool peer_measured = false;
  for (const Endpoint& e : endpoints) {
    if (!run.measured(e.path)) continue;
    const PerKind with = measured_kinds(*servers, e.path, run, report);
    const std::vector<Side> sides = sides_of(run, with);
    std::vector<std::vector<Figures>> figures(sides.size());
    Figures floor, floor_at_pool;
    for (int round = 0; round < run.rounds; ++round) {
      run_round(round, sides, figures, [&](Side side) { return closed_run(*servers, side, e.path, run.seconds); });
      servers->stop_peers();
      bench::keep_best(floor, libpq_floor(cluster.params(database), e.statements, run.seconds, connections));
      bench::keep_best(floor_at_pool, libpq_floor(cluster.params(database), e.statements, run.seconds, pool_size));
    }
    for (std::size_t s = 0; s < run.threads.size(); ++s) {
      const Figures ours = best(figures_of(sides, figures, {ours_kind, s}));
      const Figures go = best(figures_of(sides, figures, {go_kind, s}));
      const double ratio = floor.per_second > 0 ? ours.per_second / floor.per_second : 0;
      const double p99x = floor.p99_ms > 0 ? ours.p99_ms / floor.p99_ms : 0;
      if (s == 0) {
        met = met && ratio >= 0.7 && p99x <= 2.0;
        if (with[go_kind]) {
          peer_measured = true;
          beats_peer = beats_peer && ours.per_second >= 1.5 * go.per_second && ours.p99_ms <= go.p99_ms;
        }
      }
      std::printf("%-44s %-10s %11.0f %8.3f %11.0f %8.3f %7.2f %7.2f %11.0f %7.2f %s\n", e.path.c_str(),
                  run.threads[s].label().c_str(), ours.per_second, ours.p99_ms, floor.per_second, floor.p99_ms, ratio,
                  p99x, floor_at_pool.per_second,
                  floor_at_pool.per_second > 0 ? ours.per_second / floor_at_pool.per_second : 0,
                  peer_columns(ours, go, with[go_kind]).c_str());
    }
    std::fflush(stdout);
    report.rows.push_back(make_row(e.path, e.goal, with, run, sides, figures));
  }

  if (tv_data) {
    std::printf(
        "/api/v2/tv_data against the same HTTP server answering a pre-built body of the same bytes"
        " (and, for reference, against the floor of its track lookup on %d connections);"
        " each server's CPU time per answer:\n",
        connections);
    std::printf("%-44s %-10s %11s %8s %11s %8s %7s %7s %11s %7s %9s %9s %9s %8s %7s %7s %9s\n", "live laps",
                "threads", "ours req/s", "p99 ms", "bound req/s", "p99 ms", "ratio", "p99 x", "lookup/s", "ratio",
                "ours cpu", "bound cpu", "go req/s", "p99 ms", "ours/go", "p99 x", "go cpu");
  }
  bool bounds_met = true;
  for (const auto& [laps, db] : {std::pair{1000, database}, std::pair{5000, big_race}}) {
    if (!tv_data) break;
    servers.reset();
    servers = std::make_unique<Servers>(run, db);
    servers->serve(ours_checked);
    const std::string body = testsupport::http_request("/api/v2/tv_data").body;
    std::vector<std::unique_ptr<testsupport::ServerProcess>> bounds;
    for (std::size_t s = 0; s < run.threads.size(); ++s)
      bounds.push_back(start_bound(run.threads[s].runtime_threads(), body, bound_ports[s]));
    const PerKind with = measured_kinds(*servers, "/api/v2/tv_data", run, report);
    const std::vector<Side> sides = sides_of(run, with);
    std::vector<std::vector<Figures>> figures(sides.size());
    std::vector<Figures> limits(run.threads.size());
    Figures lookup;
    for (int round = 0; round < run.rounds; ++round) {
      run_round(round, sides, figures,
                [&](Side side) { return closed_run(*servers, side, "/api/v2/tv_data", run.seconds); });
      for (std::size_t s = 0; s < run.threads.size(); ++s)
        bench::keep_best(limits[s],
                         wrk("/api/v2/tv_data", run.seconds, origin_of(bound_ports[s]), bounds[s]->pid()));
      servers->stop_peers();
      bench::keep_best(lookup, libpq_floor(cluster.params(db), tv_statements(), run.seconds, connections));
    }
    const std::string label = std::to_string(laps) + " (" + std::to_string(body.size()) + " bytes)";
    for (std::size_t s = 0; s < run.threads.size(); ++s) {
      const Figures ours = best(figures_of(sides, figures, {ours_kind, s}));
      const Figures go = best(figures_of(sides, figures, {go_kind, s}));
      const Figures& limit = limits[s];
      const double ratio = limit.per_second > 0 ? ours.per_second / limit.per_second : 0;
      if (s == 0) {
        met = met && ratio >= 0.7;
        bounds_met = bounds_met && ratio >= 0.9 && (!with[go_kind] || ours.per_second > go.per_second);
      }
      std::printf("%-44s %-10s %11.0f %8.3f %11.0f %8.3f %7.2f %7.2f %11.0f %7.2f %6.0f us %6.0f us %s",
                  label.c_str(), run.threads[s].label().c_str(), ours.per_second, ours.p99_ms, limit.per_second,
                  limit.p99_ms, ratio, limit.p99_ms > 0 ? ours.p99_ms / limit.p99_ms : 0, lookup.per_second,
                  lookup.per_second > 0 ? ours.per_second / lookup.per_second : 0, ours.cpu_us, limit.cpu_us,
                  peer_columns(ours, go, with[go_kind]).c_str());
      if (with[go_kind])
        std::printf(" %6.0f us\n", go.cpu_us);
      else
        std::printf("\n");
    }
    std::fflush(stdout);
    report.rows.push_back(
        make_row("/api/v2/tv_data, " + std::to_string(laps) + " live laps", Goal::tv_data, with, run, sides, figures));
  }
  std::printf(
      "goal at %s: ratio >= 0.70 of the floor's req/s and p99 <= 2x the floor's on every database read,"
      " ratio >= 0.70 of the bound's on tv_data: %s\n",
      headline.c_str(), met ? "met" : "not met");
  if (peer_measured)
    std::printf("goal at %s: ours/go >= 1.5 with p99 <= the peer's on every database read: %s\n", headline.c_str(),
                beats_peer ? "met" : "not met");
  if (tv_data)
    std::printf("goal at %s: tv_data >= 0.90 of the bound's req/s and above the peer's: %s\n", headline.c_str(),
                bounds_met ? "met" : "not met");
}

// ---- the open loop ----

constexpr double open_first_rate = 1000;    // requests per second at the ladder's first step
constexpr double open_rate_step = 1.25;     // each step's rate over the last one's
constexpr double open_top_rate = 110000;    // no step above this: near the generator's own ceiling
constexpr double open_p99_bound_ms = 25;    // a server holds a rate with its p99 at most this
constexpr double open_kept_up = 0.97;       // and with at least this share of the requests answered in the step
constexpr int open_connections = 256;
constexpr int generator_threads = 4;        // as many as wrk's

// The rates of the ladder, from the first step up to the top.
std::vector<double> ladder_rates(double first = open_first_rate, double top = open_top_rate) {
  std::vector<double> out;
  for (int k = 0; first * std::pow(open_rate_step, k) <= top; ++k)
    out.push_back(std::round(first * std::pow(open_rate_step, k)));
  return out;
}

bench::OpenLoopResult open_run(int port, const std::vector<std::string>& paths,
                               const std::function<std::size_t(std::mt19937&)>& pick, double rate, double seconds) {
  bench::OpenLoopOptions o;
  o.port = static_cast<std::uint16_t>(port);
  o.connections = open_connections;
  o.threads = generator_threads;
  o.rate = rate;
  o.seconds = seconds;
  o.seed = read_bench::mix_seed;
  return bench::open_loop(o, paths, pick);
}

// Why a step was not held, or "" when it was.
std::string not_held(const bench::OpenLoopResult& r) {
  char out[96];
  if (r.errors > 0)
    std::snprintf(out, sizeof out, "%zu dropped", r.errors);
  else if (r.failed > 0)
    std::snprintf(out, sizeof out, "%zu failed", r.failed);
  else if (r.p99_ms > open_p99_bound_ms)
    std::snprintf(out, sizeof out, "p99 %.1f ms", r.p99_ms);
  else if (r.kept_up() < open_kept_up)
    std::snprintf(out, sizeof out, "%.0f/s answered", r.achieved());
  else
    return {};
  return out;
}

// The generator against the bound server answering a small fixed body from as many threads
// as our runtime has by default: the rates of `rates` while it holds them. Returns the
// highest it held.
double generator_ceiling(const std::vector<double>& rates) {
  const int port = bound_ports[0];
  auto trivial = start_bound(Threads{}.runtime_threads(), R"({"id":7,"name":"Bench Driver","laps":[31245,30987]})",
                             port);
  const std::vector<std::string> paths = {"/api/v2/tv_data"};
  const auto only = [](std::mt19937&) { return std::size_t{0}; };
  open_run(port, paths, only, rates.front(), 1);  // warm-up
  double held = 0;
  for (const double rate : rates) {
    const auto r = open_run(port, paths, only, rate, 2);
    const std::string why = not_held(r);
    std::printf("  generator at %6.0f/s: %6.0f/s answered, p99 %.2f ms, its own lag p99 %.2f ms%s%s\n", rate,
                r.achieved(), r.p99_ms, r.lag_p99_ms, why.empty() ? "" : ": not held, ", why.c_str());
    std::fflush(stdout);
    if (!why.empty()) break;
    held = rate;
  }
  return held;
}

// The ladder of one mix on each server at the headline setting: at each step every server
// still on the ladder gets the step's rate, in an order that turns round at every step (so
// that ours and the base, which share port 3000, change places once a step). A server that
// does not hold the step tries it again after the others, up to as many tries as the closed
// loop has rounds (so that a moment's load of the machine does not end its ladder), and
// leaves at the first step it holds in none.
OpenRow open_ladder(const read_bench::Mix& mix, Servers& servers, const Settings& run) {
  OpenRow row{mix.name, {true, true, true, run.with_base()}};
  std::vector<Side> sides;
  for (int k = 0; k < kind_count; ++k)
    if (row.with[k]) sides.push_back({static_cast<Kind>(k), 0});
  const std::vector<std::string> paths = read_bench::all_paths(mix);
  const std::function<std::size_t(std::mt19937&)> pick = [&mix](std::mt19937& rng) {
    return read_bench::draw(mix, rng);
  };
  std::vector<bool> in(sides.size(), true);
  const std::vector<double> rates = ladder_rates();
  std::printf("%s:\n", mix.name.c_str());
  for (std::size_t step = 0; step < rates.size(); ++step) {
    if (std::none_of(in.begin(), in.end(), [](bool b) { return b; })) break;
    const double rate = rates[step];
    std::vector<bool> held(sides.size(), false);
    std::array<double, kind_count> p99{};
    std::string line;
    for (int attempt = 0; attempt < run.rounds; ++attempt) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        const std::size_t i = step % 2 == 0 ? k : sides.size() - 1 - k;
        if (!in[i] || held[i]) continue;
        const Side side = sides[i];
        servers.serve(side);
        if (servers.first_time(side, "open loop " + mix.name)) open_run(port_of(side), paths, pick, rate, 1);
        const auto r = open_run(port_of(side), paths, pick, rate, run.open_step());
        const std::string why = not_held(r);
        char part[128];
        std::snprintf(part, sizeof part, "  %s%s %.2f ms%s%s", kind_names[side.kind], attempt > 0 ? " again" : "",
                      r.p99_ms, why.empty() ? "" : " not held: ", why.c_str());
        line += part;
        held[i] = why.empty();
        p99[side.kind] = r.p99_ms;
      }
      if (std::equal(held.begin(), held.end(), in.begin())) break;
    }
    std::printf("  %7.0f/s%s\n", rate, line.c_str());
    std::fflush(stdout);
    for (std::size_t i = 0; i < sides.size(); ++i) {
      if (held[i])
        row.held[sides[i].kind] = rate;
      else
        in[i] = false;
    }
    if (std::all_of(held.begin(), held.end(), [](bool b) { return b; })) {
      row.all_held = rate;
      row.p99_at_all_held = p99;
    }
  }
  for (std::size_t i = 0; i < sides.size(); ++i) row.at_top[sides[i].kind] = in[i];
  return row;
}

// ours over `k`'s highest rate held; infinite when `k` held none and ours some.
double open_ratio(const OpenRow& r, Kind k) {
  if (r.held[k] > 0) return r.held[ours_kind] / r.held[k];
  return r.held[ours_kind] > 0 ? std::numeric_limits<double>::infinity() : 0;
}

void print_open_rows(const std::vector<OpenRow>& rows, const Settings& run) {
  std::printf(
      "\nopen loop at %s: requests due at Poisson arrival times at a fixed offered rate over %d keep-alive"
      " connections (from %d threads), latency from each request's due time; %.0f/s at first, x%.2f a step, each"
      " step %.1f s per server and tried up to %d times; the highest rate each server held (p99 <= %.0f ms,"
      " nothing failed or dropped, >= %.0f %% of the requests answered within the step; + : it held the top of"
      " the ladder); then each server's p99 at the highest rate all held\n",
      run.threads.front().label().c_str(), open_connections, generator_threads, open_first_rate, open_rate_step,
      run.open_step(), run.rounds, open_p99_bound_ms, open_kept_up * 100);
  std::printf("%-28s", "read");
  for (int k = 0; k < kind_count; ++k)
    if (k != base_kind || run.with_base()) std::printf(" %10s", (std::string(kind_names[k]) + "/s").c_str());
  std::printf("  %7s %7s%s  %10s", "ours/go", "ours/sf", run.with_base() ? " ours/base" : "", "all held");
  for (int k = 0; k < kind_count; ++k)
    if (k != base_kind || run.with_base()) std::printf(" %9s", (std::string(kind_names[k]) + " p99").c_str());
  std::printf("\n");
  for (const OpenRow& r : rows) {
    std::printf("%-28s", r.name.c_str());
    for (int k = 0; k < kind_count; ++k) {
      if (k == base_kind && !run.with_base()) continue;
      const std::string held = r.held[k] > 0 ? std::to_string(static_cast<long>(r.held[k])) + (r.at_top[k] ? "+" : "")
                                             : "none";
      std::printf(" %10s", held.c_str());
    }
    auto ratio = [&](Kind k, int width) {
      const double v = open_ratio(r, k);
      if (std::isinf(v)) return std::string(static_cast<std::size_t>(width - 3), ' ') + "inf";
      char out[16];
      std::snprintf(out, sizeof out, "%*.2f", width, v);
      return std::string(out);
    };
    std::printf("  %s %s", ratio(go_kind, 7).c_str(), ratio(shared_kind, 7).c_str());
    if (run.with_base()) std::printf(" %s", ratio(base_kind, 9).c_str());
    if (r.all_held > 0) {
      std::printf("  %8.0f/s", r.all_held);
      for (int k = 0; k < kind_count; ++k)
        if (k != base_kind || run.with_base()) std::printf(" %6.2f ms", r.p99_at_all_held[k]);
    } else {
      std::printf("  %10s", "none");
    }
    std::printf("\n");
  }
  std::string missed;
  for (const OpenRow& r : rows)
    if (!(open_ratio(r, go_kind) >= 1.5 && open_ratio(r, shared_kind) >= 1.3))
      missed += (missed.empty() ? "" : ", ") + r.name;
  if (!rows.empty())
    std::printf("goal at %s, open loop: ours' highest rate held >= 1.5x go's and >= 1.3x go-sf's: %s%s\n",
                run.threads.front().label().c_str(), missed.empty() ? "met" : "not met by ", missed.c_str());
}

// ---- the season of four races ----

constexpr std::size_t mix_sample = 50;  // paths of each mix compared before it is measured

// The mixes that the open loop offers.
bool in_open_loop(const read_bench::Mix& mix) {
  return mix.name == "distinct-single-laps" || mix.name == "distinct-laps-pages" || mix.name == "distinct-mix" ||
         mix.name == "season-same-url-standings";
}

// The season of four races, posted through our intake, read by many distinct keys: each
// selected mix in the closed loop on every server at every thread setting, then the open
// loop's mixes on every server at the headline setting, after all three servers answered
// a sample of every mix the same.
void season_reads(const Settings& run, Report& report) {
  std::vector<read_bench::Mix> mixes;
  for (auto& m : read_bench::season_mixes())
    if (run.measured(m.name) && (run.closed || (run.open && in_open_loop(m)))) mixes.push_back(std::move(m));
  if (mixes.empty()) return;

  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto seeding_server = start_server(database, run.threads.front().count);  // creates the schema, then takes the posts
  cluster.run(database, read_bench::season_row_sql());
  const auto seeding = Clock::now();
  {
    bench::HttpClient client;
    read_bench::post_season(client);
  }
  const double seeded_in = std::chrono::duration<double>(Clock::now() - seeding).count();
  cluster.run(database, "ANALYZE;");
  // Fresh servers: their statements planned with the statistics.
  seeding_server.reset();
  Servers servers(run, database);
  serve_checked(servers);
  std::printf(
      "\ndistinct keys: a season of %d races, %d drivers, %d laps posted through our intake in %.1f s; each wrk thread"
      " draws its paths from the mix's fixed lists, seeded by its number\n",
      read_bench::season_races, read_bench::season_drivers,
      read_bench::season_races * read_bench::season_drivers * read_bench::season_laps, seeded_in);
  std::fflush(stdout);

  for (const read_bench::Mix& mix : mixes)
    for (const std::string& path : read_bench::sample(mix, mix_sample))
      if (const std::string d = mix_path_difference(path); !d.empty()) {
        std::fprintf(stderr, "MISMATCH in %s on %s: %s\n", mix.name.c_str(), path.c_str(), d.c_str());
        report.mixes_differ = true;
      }
  if (report.mixes_differ) return;

  if (run.closed) {
    const auto scripts = testsupport::make_temp_dir("quorvel-read-mixes");
    const PerKind with = {true, true, true, run.with_base()};
    const std::vector<Side> sides = sides_of(run, with);
    print_peer_header(run);
    for (const read_bench::Mix& mix : mixes) {
      const std::string script = (scripts / (mix.name + ".lua")).string();
      read_bench::write_script(mix, script);
      std::vector<std::vector<Figures>> figures(sides.size());
      for (int round = 0; round < run.rounds; ++round)
        run_round(round, sides, figures,
                  [&](Side side) { return closed_run(servers, side, "/", run.seconds, script); });
      report.rows.push_back(make_row(mix.name,
                                     mix.same_url                        ? Goal::same_url
                                     : mix.name == "distinct-laps-pages" ? Goal::distinct_laps_pages
                                                                         : Goal::distinct,
                                     with, run, sides, figures));
      print_rows_measured(report.rows.back(), run);
    }
    std::filesystem::remove_all(scripts);
  }

  if (run.open && std::any_of(mixes.begin(), mixes.end(), in_open_loop)) {
    // First, that the generator holds the top of the ladder by itself.
    std::printf("\nthe open-loop generator against a server of one small fixed answer, at the ladder's top:\n");
    if (generator_ceiling({ladder_rates().back()}) == 0)
      std::printf("  the generator does not hold the ladder's top by itself now: rates near it measure the generator\n");
    std::printf("open loop at %s, the ladder of each mix (each server's p99 at each step):\n",
                run.threads.front().label().c_str());
    for (const read_bench::Mix& mix : mixes)
      if (in_open_loop(mix)) report.open_rows.push_back(open_ladder(mix, servers, run));
  }
}

// The load average over the last minute, five and fifteen, as /proc/loadavg gives them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main() {
  Settings run;
  if (const char* d = std::getenv("BENCH_DURATION")) run.seconds = std::max(1.0, std::atof(d));
  // The machine's load varies from moment to moment, so the servers take turns over a few
  // rounds: the floor and bound tables keep each one's best, the table against the peers the
  // medians.
  if (const char* r = std::getenv("BENCH_ROUNDS")) run.rounds = std::max(1, std::atoi(r));
  // BENCH_ONLY=text measures only the endpoints whose path, and the mixes whose name, holds
  // the text (the mixes' names begin with "distinct-" or "season-same-url-").
  if (const char* only = std::getenv("BENCH_ONLY")) run.only = only;
  // BENCH_THREADS: "both" (the default: each server at its own default, the headline, and
  // all at 4 threads beside it), "default", or a count to run every server at.
  const std::string threads = std::getenv("BENCH_THREADS") ? std::getenv("BENCH_THREADS") : "both";
  if (threads == "both")
    run.threads = {Threads{}, Threads{4}};
  else if (threads == "default")
    run.threads = {Threads{}};
  else if (const int n = std::atoi(threads.c_str()); n > 0 && std::to_string(n) == threads)
    run.threads = {Threads{static_cast<unsigned>(n)}};
  else {
    std::fprintf(stderr, "BENCH_THREADS must be both, default or a thread count, not \"%s\"\n", threads.c_str());
    return 2;
  }
  // BENCH_LOOP: "both" (the default), "closed", "open", or "ceiling" (only the open-loop
  // generator's own ceiling, against a server of one small fixed answer).
  const std::string loop = std::getenv("BENCH_LOOP") ? std::getenv("BENCH_LOOP") : "both";
  if (loop != "both" && loop != "closed" && loop != "open" && loop != "ceiling") {
    std::fprintf(stderr, "BENCH_LOOP must be both, closed, open or ceiling, not \"%s\"\n", loop.c_str());
    return 2;
  }
  run.closed = loop == "both" || loop == "closed";
  run.open = loop == "both" || loop == "open";
  // QUORVEL_BASE_BINARY_DIR: the build folder of another checkout, whose server is measured
  // as a fourth side (the base) in the same rounds.
  if (const char* base = std::getenv("QUORVEL_BASE_BINARY_DIR"); base && *base) {
    run.base_binary = std::string(base) + "/quorvel-backend/quorvel-backend";
    if (::access(run.base_binary.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "QUORVEL_BASE_BINARY_DIR: no server binary at %s\n", run.base_binary.c_str());
      return 2;
    }
  }

  const auto start = Clock::now();
  std::printf("load average at start: %s; %u hardware threads\n", load_average().c_str(),
              std::thread::hardware_concurrency());
  if (loop == "ceiling") {
    std::printf("the open-loop generator (%d threads, %d connections) against a server of one small fixed answer:\n",
                generator_threads, open_connections);
    const double held = generator_ceiling(ladder_rates(20000, 1e6));
    std::printf("generator ceiling: %.0f/s held\nload average at end: %s\n", held, load_average().c_str());
    return 0;
  }
  std::printf("thread settings: %s\n", describe_settings(run).c_str());
  if (run.with_base()) std::printf("base: %s, on port 3000 in turn with ours\n", run.base_binary.c_str());

  Report report;
  if (run.closed) same_url_reads(run, report);
  season_reads(run, report);
  if (!report.rows.empty()) {
    for (std::size_t s = 0; s < run.threads.size(); ++s) {
      std::printf(
          "\nclosed loop at %s, against the Go peer without (go) and with (go-sf: -singleflight, requests for the"
          " same URL share an answer under way) shared answers%s; each figure the median over the rounds (%d), the"
          " servers taking turns to go first; cores: CPU seconds per second of the run, of the server (srv) and of"
          " PostgreSQL's processes (pg)\n",
          run.threads[s].label().c_str(), run.with_base() ? ", and the base" : "", run.rounds);
      print_peer_header(run);
      for (const Row& r : report.rows) print_row(r, s, run);
    }
    print_peer_goals(report.rows, run);
  }
  if (!report.open_rows.empty()) print_open_rows(report.open_rows, run);
  if (report.peer_differs)
    std::printf("the Go peer answered differently from ours (see above): those reads were not set against it\n");
  if (report.mixes_differ)
    std::printf("the Go peers' answers to the distinct-key mixes were not ours (see above): no mix was measured\n");
  std::printf("load average at end: %s; the run took %.0f s\n", load_average().c_str(),
              std::chrono::duration<double>(Clock::now() - start).count());
  return report.peer_differs || report.mixes_differ ? 1 : 0;
}
