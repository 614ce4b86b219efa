// The lap intake beside readers, as on a race day: a season of 200 events and 200 000 laps,
// race control posting a lap every 100 ms, first alone and then while 64 site clients ask
// for /api/v2/season/standings without pause (wrk -c64). Prints the laps' answer times in
// both phases and the readers' rate. With BENCH_BASE_BINARY (another build's server binary)
// that server is measured in the same run, in turns with ours, and the readers' rate is
// compared with its rate.
#include "http_client.hpp"
#include "race_control.hpp"
#include "season_seed.hpp"
#include "server_options.hpp"
#include "testsupport/files.hpp"
#include "testsupport/pg_cluster.hpp"
#include "testsupport/process.hpp"
#include "testsupport/server_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto lap_interval = 100ms;
constexpr int lap_drivers = 8;
constexpr int readers = 64;
const std::string standings_path = "/api/v2/season/standings";
// Events opened by the benchmark, after the seeded ones and inside the season.
constexpr std::int64_t first_bench_event = bench::season_first_event + 1000 * 1000;

std::string lap_body(int i) {
  return bench::lap_body(i % lap_drivers + 1, i / lap_drivers + 1,
                         {20000 + (i * 37) % 3000, 21000 + (i * 53) % 3000, 19000 + (i * 71) % 3000});
}

void start_event(bench::HttpClient& client, std::int64_t id) {
  if (client.post_event(bench::event_start_body(id)) != 200) throw std::runtime_error("event start refused");
}

struct Latency {
  double p50 = 0, p90 = 0, max = 0;
  std::size_t laps = 0;
};

// Posts the lap due at each lap_interval tick for `seconds` into a new event and times each
// from its tick to its answer: when one is slow, the laps due meanwhile go out right after
// it, and their wait counts in their times.
Latency post_laps(std::int64_t event, double seconds) {
  bench::HttpClient client;
  start_event(client, event);
  std::vector<double> ms;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0;; ++i) {
    const auto due = start + i * lap_interval;
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    if (client.post_event(lap_body(i)) != 200) throw std::runtime_error("a lap was not taken");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  return {at(0.5), at(0.9), ms.back(), ms.size()};
}

// wrk's "Requests/sec" line; throws when wrk failed or saw errors.
double requests_per_second(const std::string& out) {
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
    throw std::runtime_error("the readers saw errors: " + out);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") return std::atof(second.c_str());
  }
  throw std::runtime_error("no rate in wrk's output: " + out);
}

struct Round {
  Latency quiet, loaded;
  double readers_per_second = 0;
};

// One server build: laps alone, then laps while wrk reads. wrk starts a second ahead of the
// laps and ends a few seconds after them, so that laps held up past their phase still meet
// the reader load.
Round measure(const std::string& binary, const std::string& database, unsigned threads, double seconds,
              std::int64_t& next_event) {
  testsupport::ServerProcess::Options o = bench::server_options(database, threads, "quorvel-mixed-bench");
  o.binary = binary;
  auto server = testsupport::start_serving(o, std::chrono::seconds(600));

  Round r;
  r.quiet = post_laps(next_event++, seconds);
  std::string out;
  int rc = 0;
  std::thread wrk([&] {
    rc = testsupport::run_command({testsupport::find_program("wrk"), "-t4", "-c" + std::to_string(readers),
                                   "-d" + std::to_string(static_cast<int>(seconds) + 5) + "s", "--timeout", "60s",
                                   "http://127.0.0.1:3000" + standings_path},
                                  out);
  });
  std::this_thread::sleep_for(1s);
  r.loaded = post_laps(next_event++, seconds);
  wrk.join();
  if (rc != 0) throw std::runtime_error("wrk failed: " + out);
  r.readers_per_second = requests_per_second(out);
  server->kill();
  return r;
}

void print(const char* name, const Round& r) {
  std::printf("%-6s %8.2f %8.2f %8.1f   %8.2f %8.2f %8.1f %6zu %9.1f %12.1f\n", name, r.quiet.p50, r.quiet.p90,
              r.quiet.max, r.loaded.p50, r.loaded.p90, r.loaded.max, r.loaded.laps,
              r.quiet.p90 > 0 ? r.loaded.p90 / r.quiet.p90 : 0, r.readers_per_second);
}

}  // namespace

int main() {
  double seconds = 10;
  if (const char* d = std::getenv("BENCH_DURATION")) seconds = std::max(2.0, std::atof(d));
  int rounds = 1;
  if (const char* r = std::getenv("BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  // wrk runs on the same machine with 4 threads: the server gets the other cores, as in the
  // read benchmark.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned threads = cores > 5 ? cores - 4 : (cores > 1 ? cores / 2 : 1);
  if (const char* t = std::getenv("QUORVEL_WORKER_THREADS")) threads = static_cast<unsigned>(std::max(1, std::atoi(t)));
  const char* base = std::getenv("BENCH_BASE_BINARY");

  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  {
    testsupport::ServerProcess::Options o;  // a first start creates the schema
    o.env = {{"PGHOST", cluster.host()}, {"PGPORT", std::to_string(cluster.port())},
             {"PGUSER", cluster.user()}, {"PGPASSWORD", cluster.password()},
             {"PGDATABASE", database},   {"PGPASSFILE", "/nonexistent"}};
    o.workdir = testsupport::make_temp_dir("quorvel-mixed-bench").string();
    testsupport::start_serving(o, std::chrono::seconds(600)).reset();
  }
  cluster.run(database, bench::season_seed_sql());

  std::printf("a lap every %lld ms for %.0f s, quiet and with wrk -t4 -c%d on %s; server on %u worker threads\n",
              static_cast<long long>(lap_interval.count()), seconds, readers, standings_path.c_str(), threads);
  std::printf("%-6s %8s %8s %8s   %8s %8s %8s %6s %9s %12s\n", "server", "quiet50", "p90 ms", "max", "loaded50",
              "p90 ms", "max", "laps", "p90 x", "readers/s");
  std::int64_t next_event = first_bench_event;
  std::vector<Round> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(measure(testsupport::server_binary(), database, threads, seconds, next_event));
    print("ours", ours.back());
    if (base) {
      theirs.push_back(measure(base, database, threads, seconds, next_event));
      print("base", theirs.back());
    }
  }
  // The median round's figures, so that one disturbed round does not decide.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> slowdown, rate, base_rate;
  for (const Round& r : ours) {
    slowdown.push_back(r.quiet.p90 > 0 ? r.loaded.p90 / r.quiet.p90 : 0);
    rate.push_back(r.readers_per_second);
  }
  for (const Round& r : theirs) base_rate.push_back(r.readers_per_second);
  const double x = median(slowdown);
  std::printf("goal: lap p90 under the readers <= 10x the quiet p90: %.1fx, %s\n", x, x <= 10 ? "met" : "not met");
  std::printf(
      "goal: the median round's lap p90 under the readers <= 5x the quiet p90 (run BENCH_ROUNDS=3): %.1fx, %s\n", x,
      x <= 5 ? "met" : "not met");
  if (base) {
    const double share = median(rate) / median(base_rate);
    std::printf("goal: readers' rate >= 0.8 of the base build's: %.2f, %s\n", share, share >= 0.8 ? "met" : "not met");
    std::printf("goal: readers' rate not below the base build's: %.2f, %s\n", share, share >= 1 ? "met" : "not met");
  }
  return 0;
}
