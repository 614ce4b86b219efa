// The read endpoints of the server under wrk (64 connections). Each database read is set
// against its floor: the same SQL statements, prepared, through plain blocking libpq (no
// HTTP, no JSON) on 64 connections, and for reference on 10, the size of the server's pool.
// The database holds 1 season, 200 events, 40 drivers and 200 000 laps; both sides run
// against one throwaway cluster in the same run.
//
// The live-race read (/api/v2/tv_data) answers mostly from memory, and its cost is the size
// of its answer, so it is set against the bound of the same HTTP server answering a body of
// the same bytes, built once at start (bound_server.cpp), under the same wrk settings: once
// with the 1000 laps of the seeded current event and once with 5000.
//
// Every read is also set against a reference peer: the same reads as a Go service on
// net/http and pgx (peer/), on the same database with a pool of the same size and
// as many threads (GOMAXPROCS), once as it is and once with -singleflight, where requests
// for the same URL share an answer under way, as ours share a read. Before a read is
// measured, the peer's answer is checked to be the same JSON as ours, and the sharing
// peer's the same bytes as the peer's; a read whose answers differ is not measured against
// the peer. The table against the peer gives each side's median over the rounds, and the
// cores that the side's server and PostgreSQL used.
//
// When 64 clients ask for the same URL, one read answers them all; visitors mostly ask for
// different things, so the same three servers also answer requests for many distinct keys
// (mixes.hpp) on a season of four races posted through our own intake (race_season.hpp):
// laps pages, single laps, drivers by id, and a mix of those with events. A sample of every
// mix is compared first, and any difference stops the benchmark before it measures a mix.
#include "blocking_libpq.hpp"
#include "http_client.hpp"
#include "mixes.hpp"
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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
constexpr const char* bound_address = "127.0.0.1:3001";
constexpr const char* peer_address = "127.0.0.1:3002";
constexpr const char* shared_peer_address = "127.0.0.1:3003";  // the peer with -singleflight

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

// wrk against the origin, on `path` or, with a script, on the paths the script draws; with
// a server pid, also the server's CPU time per request and cores used, and always the
// cores the cluster used meanwhile.
Figures wrk(const std::string& path, double seconds, const std::string& origin = "http://127.0.0.1:3000",
            pid_t server = 0, const std::string& script = {}) {
  const std::string url = origin + path;
  const std::string program = testsupport::find_program("wrk");
  std::vector<std::string> args = {program, "-t4", "-c64", "--timeout", "60s"};
  if (!script.empty()) args.insert(args.end(), {"-s", script});
  std::string out;
  auto warm_up = args;
  warm_up.insert(warm_up.end(), {"-d2s", url});
  testsupport::run_command(warm_up, out);
  out.clear();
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

std::unique_ptr<testsupport::ServerProcess> start_server(const std::string& database, unsigned threads) {
  return testsupport::start_serving(bench::server_options(database, threads, "quorvel-read-bench"),
                                    std::chrono::seconds(600));
}

// A fresh database with the schema and the seed; `extra_sql` runs after the seed.
std::string seeded_database(const std::string& extra_sql = {}) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  start_server(database, 1).reset();  // creates the schema
  cluster.run(database, bench::season_seed_sql() + extra_sql);
  return database;
}

// The bound server answering with the server's own tv_data answer, fetched once.
std::unique_ptr<testsupport::ServerProcess> start_bound(unsigned threads, std::size_t& body_size) {
  const std::string body = testsupport::http_request("/api/v2/tv_data").body;
  body_size = body.size();
  const std::string file = (testsupport::make_temp_dir("quorvel-read-bound") / "tv_data.json").string();
  std::ofstream(file, std::ios::binary) << body;
  testsupport::ServerProcess::Options o;
  o.binary = std::string(std::getenv("QUORVEL_BINARY_DIR")) + "/bench/read/read_bound_server";
  o.args = {bound_address, file, std::to_string(threads)};
  auto bound = std::make_unique<testsupport::ServerProcess>(o);
  if (!bound->wait_for_line("Listening on " + std::string(bound_address), std::chrono::seconds(10)))
    throw std::runtime_error("the bound server did not start: " + bound->stderr_text());
  return bound;
}

// ---- the Go peer ----

// The Go peer on a database of the test cluster, with `threads` threads for its goroutines;
// `shared`: the one whose requests for the same URL share an answer under way.
std::unique_ptr<testsupport::ServerProcess> start_peer(const std::string& database, unsigned threads,
                                                       bool shared = false) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string address = shared ? shared_peer_address : peer_address;
  testsupport::ServerProcess::Options o;
  o.binary = std::string(std::getenv("QUORVEL_BINARY_DIR")) + "/bench/read/go/read_peer";
  o.args = {address};
  if (shared) o.args.insert(o.args.begin(), "-singleflight");
  for (const auto& [k, v] : cluster.environment(database)) o.env[k] = v;
  o.env["PGSSLMODE"] = "disable";
  o.env["PGPASSFILE"] = "/nonexistent";
  o.env["GOMAXPROCS"] = std::to_string(threads);
  auto peer = std::make_unique<testsupport::ServerProcess>(o);
  if (!peer->wait_for_line("Listening on " + address, std::chrono::seconds(30)))
    throw std::runtime_error("the Go peer did not start: " + peer->stderr_text());
  return peer;
}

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

// Why the peer's answer to `path` is not ours, or "" when it is the same JSON.
std::string peer_difference(const std::string& path) {
  try {
    boost::json::value ours = boost::json::parse(fetch("http://127.0.0.1:3000", path));
    boost::json::value peer = boost::json::parse(fetch("http://" + std::string(peer_address), path));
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
    const std::string plain = fetch("http://" + std::string(peer_address), path);
    const std::string shared = fetch("http://" + std::string(shared_peer_address), path);
    if (plain == shared) return {};
    std::size_t at = 0;
    while (at < std::min(plain.size(), shared.size()) && plain[at] == shared[at]) ++at;
    return "the bytes differ from offset " + std::to_string(at) + " (" + std::to_string(plain.size()) +
           " bytes without sharing, " + std::to_string(shared.size()) + " with)";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// ---- ours against the Go peer, with and without shared answers ----

// The three servers set against each other: ours, the Go peer, and the Go peer whose
// requests for the same URL share an answer under way.
enum Side { ours_side, go_side, shared_side };

struct Sides {
  std::vector<Figures> ours, go, shared;  // one per round
};

// One round of `run` on each side that `measured` names, the side that goes first moving on
// by one each round, so that none always runs first.
template <class Run>
void run_round(int round, const std::array<bool, 3>& measured, Sides& sides, Run run) {
  for (int k = 0; k < 3; ++k) {
    const Side side = static_cast<Side>((round + k) % 3);
    if (!measured[side]) continue;
    (side == ours_side ? sides.ours : side == go_side ? sides.go : sides.shared).push_back(run(side));
  }
}

std::string origin_of(Side side) {
  return side == ours_side ? "http://127.0.0.1:3000"
         : side == go_side ? "http://" + std::string(peer_address)
                           : "http://" + std::string(shared_peer_address);
}

// What a row is held to against the Go peer; printed as goal lines, never asserted.
enum class Goal { same_url_fast, same_url, distinct_laps_pages, distinct };

struct PeerRow {
  std::string name;
  Figures ours, go, shared;  // medians over the rounds
  bool with_go = false, with_shared = false;
  Goal goal = Goal::distinct;
};

void print_peer_header(int rounds) {
  std::printf(
      "\nagainst the Go peer, without (go) and with (go-sf: -singleflight, requests for the same URL share an answer"
      " under way) shared answers; each figure the median over the rounds (%d), the servers taking turns to go first;"
      " cores: CPU seconds per second of the run, of the server (srv) and of PostgreSQL's processes (pg)\n",
      rounds);
  std::printf("%-44s %9s %8s %5s %5s  %9s %8s %5s %5s  %9s %8s %5s %5s  %7s %7s\n", "read", "ours/s", "p99 ms", "srv",
              "pg", "go/s", "p99 ms", "srv", "pg", "go-sf/s", "p99 ms", "srv", "pg", "ours/go", "ours/sf");
}

void print_peer_row(const PeerRow& r) {
  auto side = [](const Figures& f, bool measured) {
    char out[64];
    if (measured)
      std::snprintf(out, sizeof out, "%9.0f %8.3f %5.2f %5.2f", f.per_second, f.p99_ms, f.server_cores,
                    f.postgres_cores);
    else
      std::snprintf(out, sizeof out, "%9s %8s %5s %5s", "differs", "-", "-", "-");
    return std::string(out);
  };
  auto ratio = [&](const Figures& f, bool measured) {
    char out[16];
    if (measured && f.per_second > 0)
      std::snprintf(out, sizeof out, "%7.2f", r.ours.per_second / f.per_second);
    else
      std::snprintf(out, sizeof out, "%7s", "-");
    return std::string(out);
  };
  std::printf("%-44s %s  %s  %s  %s %s\n", r.name.c_str(), side(r.ours, true).c_str(), side(r.go, r.with_go).c_str(),
              side(r.shared, r.with_shared).c_str(), ratio(r.go, r.with_go).c_str(),
              ratio(r.shared, r.with_shared).c_str());
  std::fflush(stdout);
}

// One line per goal that a measured row has: met, or the rows that miss it.
void print_peer_goals(const std::vector<PeerRow>& rows) {
  struct Line {
    Goal goal;
    const char* text;
  };
  const Line lines[] = {
      {Goal::same_url_fast, "same URL, ours/go-sf >= 1.5 (laps page, drivers, tv_data)"},
      {Goal::same_url, "same URL, ours/go-sf >= 1.3 (v3/event, season standings)"},
      {Goal::distinct_laps_pages, "distinct laps pages, ours/go >= 1.4 with p99 <= go's"},
      {Goal::distinct,
       "distinct single laps, drivers and the mix, ours/go >= 1.5 and ours/go-sf >= 1.3 with p99 <= both"},
  };
  for (const Line& line : lines) {
    bool any = false;
    std::string missed;
    for (const PeerRow& r : rows) {
      if (r.goal != line.goal) continue;
      any = true;
      const double vs_go = r.go.per_second > 0 ? r.ours.per_second / r.go.per_second : 0;
      const double vs_shared = r.shared.per_second > 0 ? r.ours.per_second / r.shared.per_second : 0;
      bool met = false;
      switch (r.goal) {
        case Goal::same_url_fast: met = r.with_shared && vs_shared >= 1.5; break;
        case Goal::same_url: met = r.with_shared && vs_shared >= 1.3; break;
        case Goal::distinct_laps_pages: met = r.with_go && vs_go >= 1.4 && r.ours.p99_ms <= r.go.p99_ms; break;
        case Goal::distinct:
          met = r.with_go && r.with_shared && vs_go >= 1.5 && vs_shared >= 1.3 && r.ours.p99_ms <= r.go.p99_ms &&
                r.ours.p99_ms <= r.shared.p99_ms;
          break;
      }
      if (!met) missed += (missed.empty() ? "" : ", ") + r.name;
    }
    if (any) std::printf("goal: %s: %s%s\n", line.text, missed.empty() ? "met" : "not met by ", missed.c_str());
  }
}

struct Settings {
  double seconds = 10;
  unsigned threads = 1;
  int rounds = 2;
  std::string only;  // BENCH_ONLY

  bool measured(const std::string& name) const { return name.find(only) != std::string::npos; }
};

struct Report {
  std::vector<PeerRow> peer_rows;
  bool peer_differs = false;  // a same-URL read was not set against a peer
  bool mixes_differ = false;  // the peer's answers to the mixes' samples were not ours
};

// The same URL from 64 clients: the database reads against their floor, tv_data against its
// bound, each also against the Go peer (best of the rounds), and every read's rows of the
// table against the peer (medians) for later.
void same_url_reads(const Settings& run, Report& report) {
  const double seconds = run.seconds;
  const unsigned threads = run.threads;
  const int rounds = run.rounds;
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
  auto server = start_server(database, threads);
  auto peer = start_peer(database, threads);
  auto shared = start_peer(database, threads, true);
  auto pid_of = [&](Side side) { return (side == ours_side ? server : side == go_side ? peer : shared)->pid(); };
  // Checks the peer's answer to `path` against ours, then the sharing peer's bytes against
  // the peer's; false (and the reason, printed) for the first that differs.
  auto peer_agrees = [&](const std::string& path) {
    const std::string difference = peer_difference(path);
    if (difference.empty()) return true;
    std::fprintf(stderr, "the Go peer's answer to %s is not ours, so it is not measured: %s\n", path.c_str(),
                 difference.c_str());
    report.peer_differs = true;
    return false;
  };
  auto shared_agrees = [&](const std::string& path) {
    const std::string difference = shared_peer_difference(path);
    if (difference.empty()) return true;
    std::fprintf(stderr, "the sharing Go peer's answer to %s is not the peer's, so it is not measured: %s\n",
                 path.c_str(), difference.c_str());
    report.peer_differs = true;
    return false;
  };
  auto sides_measured = [&](const std::string& path) {
    const bool go = peer_agrees(path);
    return std::array<bool, 3>{true, go, go && shared_agrees(path)};
  };

  std::printf("wrk -t4 -c64 -d%.0fs; server on %u worker threads, its pool at %d connections; best of %d runs each\n",
              seconds, threads, pool_size, rounds);
  std::printf(
      "go: the Go peer (net/http, pgx pool of %d, GOMAXPROCS %u), its answers checked to be our JSON first"
      " (drivers and season standings compared without order); ours/go and p99 x: ours over the peer's\n",
      pool_size, threads);
  std::printf("database reads against libpq on %d connections (and on %d), same statements:\n", connections, pool_size);
  std::printf("%-44s %11s %8s %11s %8s %7s %7s %11s %7s %9s %8s %7s %7s\n", "endpoint", "ours req/s", "p99 ms",
              "floor req/s", "p99 ms", "ratio", "p99 x", "floor@10/s", "ratio", "go req/s", "p99 ms", "ours/go",
              "p99 x");
  bool met = true;
  // Against the Go peer: every database read at 1.5x its rate with a p99 no higher; tv_data
  // at 0.9 of the bound and faster than the peer.
  bool beats_peer = true;
  bool peer_measured = false;
  for (const Endpoint& e : endpoints) {
    if (!run.measured(e.path)) continue;
    Figures floor, floor_at_pool;
    const auto sides_to_run = sides_measured(e.path);
    const bool with_peer = sides_to_run[go_side];
    Sides sides;
    for (int round = 0; round < rounds; ++round) {
      run_round(round, sides_to_run, sides,
                [&](Side side) { return wrk(e.path, seconds, origin_of(side), pid_of(side)); });
      bench::keep_best(floor, libpq_floor(cluster.params(database), e.statements, seconds, connections));
      bench::keep_best(floor_at_pool, libpq_floor(cluster.params(database), e.statements, seconds, pool_size));
    }
    const Figures ours = best(sides.ours), go = best(sides.go);
    const double ratio = floor.per_second > 0 ? ours.per_second / floor.per_second : 0;
    const double p99x = floor.p99_ms > 0 ? ours.p99_ms / floor.p99_ms : 0;
    met = met && ratio >= 0.7 && p99x <= 2.0;
    if (with_peer) {
      peer_measured = true;
      beats_peer = beats_peer && ours.per_second >= 1.5 * go.per_second && ours.p99_ms <= go.p99_ms;
    }
    std::printf("%-44s %11.0f %8.3f %11.0f %8.3f %7.2f %7.2f %11.0f %7.2f %s\n", e.path.c_str(), ours.per_second,
                ours.p99_ms, floor.per_second, floor.p99_ms, ratio, p99x, floor_at_pool.per_second,
                floor_at_pool.per_second > 0 ? ours.per_second / floor_at_pool.per_second : 0,
                peer_columns(ours, go, with_peer).c_str());
    std::fflush(stdout);
    report.peer_rows.push_back({e.path, median(sides.ours), median(sides.go), median(sides.shared), with_peer,
                                sides_to_run[shared_side], e.goal});
  }

  if (tv_data) {
    std::printf(
        "/api/v2/tv_data against the same HTTP server answering a pre-built body of the same bytes"
        " (and, for reference, against the floor of its track lookup on %d connections);"
        " each server's CPU time per answer:\n",
        connections);
    std::printf("%-44s %11s %8s %11s %8s %7s %7s %11s %7s %9s %9s %9s %8s %7s %7s %9s\n", "live laps", "ours req/s",
                "p99 ms", "bound req/s", "p99 ms", "ratio", "p99 x", "lookup/s", "ratio", "ours cpu", "bound cpu",
                "go req/s", "p99 ms", "ours/go", "p99 x", "go cpu");
  }
  bool bounds_met = true;
  for (const auto& [laps, db] : {std::pair{1000, database}, std::pair{5000, big_race}}) {
    if (!tv_data) break;
    if (laps != 1000) {
      server.reset();
      server = start_server(db, threads);
      peer.reset();
      peer = start_peer(db, threads);
      shared.reset();
      shared = start_peer(db, threads, true);
    }
    std::size_t body_size = 0;
    auto bound = start_bound(threads, body_size);
    Figures limit, lookup;
    const auto sides_to_run = sides_measured("/api/v2/tv_data");
    const bool with_peer = sides_to_run[go_side];
    Sides sides;
    for (int round = 0; round < rounds; ++round) {
      run_round(round, sides_to_run, sides,
                [&](Side side) { return wrk("/api/v2/tv_data", seconds, origin_of(side), pid_of(side)); });
      bench::keep_best(limit, wrk("/api/v2/tv_data", seconds, "http://" + std::string(bound_address), bound->pid()));
      bench::keep_best(lookup, libpq_floor(cluster.params(db), tv_statements(), seconds, connections));
    }
    const Figures ours = best(sides.ours), go = best(sides.go);
    const double ratio = limit.per_second > 0 ? ours.per_second / limit.per_second : 0;
    met = met && ratio >= 0.7;
    bounds_met = bounds_met && ratio >= 0.9 && (!with_peer || ours.per_second > go.per_second);
    const std::string label = std::to_string(laps) + " (" + std::to_string(body_size) + " bytes)";
    std::printf("%-44s %11.0f %8.3f %11.0f %8.3f %7.2f %7.2f %11.0f %7.2f %6.0f us %6.0f us %s", label.c_str(),
                ours.per_second, ours.p99_ms, limit.per_second, limit.p99_ms, ratio,
                limit.p99_ms > 0 ? ours.p99_ms / limit.p99_ms : 0, lookup.per_second,
                lookup.per_second > 0 ? ours.per_second / lookup.per_second : 0, ours.cpu_us, limit.cpu_us,
                peer_columns(ours, go, with_peer).c_str());
    if (with_peer)
      std::printf(" %6.0f us\n", go.cpu_us);
    else
      std::printf("\n");
    std::fflush(stdout);
    report.peer_rows.push_back({"/api/v2/tv_data, " + std::to_string(laps) + " live laps", median(sides.ours),
                                median(sides.go), median(sides.shared), with_peer, sides_to_run[shared_side],
                                Goal::same_url_fast});
  }
  std::printf(
      "goal: ratio >= 0.70 of the floor's req/s and p99 <= 2x the floor's on every database read,"
      " ratio >= 0.70 of the bound's on tv_data: %s\n",
      met ? "met" : "not met");
  if (peer_measured)
    std::printf("goal: ours/go >= 1.5 with p99 <= the peer's on every database read: %s\n",
                beats_peer ? "met" : "not met");
  if (tv_data)
    std::printf("goal: tv_data >= 0.90 of the bound's req/s and above the peer's: %s\n",
                bounds_met ? "met" : "not met");
}

// Why the three servers' answers to a path of a mix are not the same, or "" when they are:
// ours and the peer's as JSON, the sharing peer's as the peer's bytes. Every path of the
// mixes names a stored row, so a null answer is a fault of the seed.
std::string mix_path_difference(const std::string& path) {
  try {
    const std::string ours = fetch("http://127.0.0.1:3000", path);
    const std::string go = fetch("http://" + std::string(peer_address), path);
    const std::string shared = fetch("http://" + std::string(shared_peer_address), path);
    const boost::json::value a = boost::json::parse(ours), b = boost::json::parse(go);
    if (a.is_null()) return "our answer is null";
    if (auto d = first_difference(a, b, "answer"); !d.empty()) return "the Go peer's answer is not ours: " + d;
    if (shared != go) return "the sharing Go peer's bytes are not the peer's";
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

constexpr std::size_t mix_sample = 50;  // paths of each mix compared before it is measured

// The season of four races, posted through our intake, read by many distinct keys: each
// selected mix on the three servers, after all three answered a sample of every one the
// same.
void distinct_key_mixes(const Settings& run, Report& report) {
  std::vector<read_bench::Mix> mixes;
  for (auto& m : read_bench::season_mixes())
    if (run.measured(m.name)) mixes.push_back(std::move(m));
  if (mixes.empty()) return;

  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database, run.threads);  // creates the schema, then takes the posts
  cluster.run(database, read_bench::season_row_sql());
  const auto seeding = Clock::now();
  {
    bench::HttpClient client;
    read_bench::post_season(client);
  }
  const double seeded_in = std::chrono::duration<double>(Clock::now() - seeding).count();
  cluster.run(database, "ANALYZE;");
  // A fresh server, as the peers are: its statements planned with the statistics.
  server.reset();
  server = start_server(database, run.threads);
  auto peer = start_peer(database, run.threads);
  auto shared = start_peer(database, run.threads, true);
  auto pid_of = [&](Side side) { return (side == ours_side ? server : side == go_side ? peer : shared)->pid(); };
  std::printf(
      "distinct keys: a season of %d races, %d drivers, %d laps posted through our intake in %.1f s; each wrk thread"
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

  const auto scripts = testsupport::make_temp_dir("quorvel-read-mixes");
  for (const read_bench::Mix& mix : mixes) {
    const std::string script = (scripts / (mix.name + ".lua")).string();
    read_bench::write_script(mix, script);
    Sides sides;
    for (int round = 0; round < run.rounds; ++round)
      run_round(round, {true, true, true}, sides,
                [&](Side side) { return wrk("/", run.seconds, origin_of(side), pid_of(side), script); });
    report.peer_rows.push_back({mix.name, median(sides.ours), median(sides.go), median(sides.shared), true, true,
                                mix.same_url                        ? Goal::same_url
                                : mix.name == "distinct-laps-pages" ? Goal::distinct_laps_pages
                                                                    : Goal::distinct});
    print_peer_row(report.peer_rows.back());
  }
  std::filesystem::remove_all(scripts);
}

}  // namespace

int main() {
  Settings run;
  if (const char* d = std::getenv("BENCH_DURATION")) run.seconds = std::max(1.0, std::atof(d));
  // wrk runs on the same machine with 4 threads: the server gets the other cores, as in the
  // HTTP benchmark.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  run.threads = cores > 5 ? cores - 4 : (cores > 1 ? cores / 2 : 1);
  if (const char* t = std::getenv("QUORVEL_WORKER_THREADS"))
    run.threads = static_cast<unsigned>(std::max(1, std::atoi(t)));
  // The machine's load varies from moment to moment, so the servers take turns over a few
  // rounds: the floor and bound tables keep each one's best, the table against the peer the
  // medians.
  if (const char* r = std::getenv("BENCH_ROUNDS")) run.rounds = std::max(1, std::atoi(r));
  // BENCH_ONLY=text measures only the endpoints whose path, and the mixes whose name, holds
  // the text (the mixes' names begin with "distinct-").
  if (const char* only = std::getenv("BENCH_ONLY")) run.only = only;

  Report report;
  same_url_reads(run, report);
  print_peer_header(run.rounds);
  for (const PeerRow& r : report.peer_rows) print_peer_row(r);
  distinct_key_mixes(run, report);
  print_peer_goals(report.peer_rows);
  if (report.peer_differs)
    std::printf("the Go peer answered differently from ours (see above): those reads were not set against it\n");
  if (report.mixes_differ)
    std::printf("the Go peers' answers to the distinct-key mixes were not ours (see above): no mix was measured\n");
  return report.peer_differs || report.mixes_differ ? 1 : 0;
}
