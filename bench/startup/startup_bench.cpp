// Start-up time (exec to "Listening on [::]:3000") and idle RSS of the server on a migrated
// database, against the floor of a process that only opens one connection, measured in
// the same run on a throwaway cluster.
#include "proc.hpp"

#include <testsupport/pg_cluster.hpp>
#include <testsupport/server_process.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using testsupport::ServerProcess;
using Clock = std::chrono::steady_clock;
using bench::rss_kib;

namespace {

struct Sample {
  double ms;
  long rss;
};

Sample measure(const ServerProcess::Options& o) {
  const auto start = Clock::now();
  ServerProcess p(o);
  if (!p.wait_for_line()) {
    std::fprintf(stderr, "no listening line: %s\n", p.stderr_text().c_str());
    std::exit(1);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Settle into idle; a server that could not bind port 3000 has ended by then.
  if (p.wait_exit(std::chrono::milliseconds(500))) {
    std::fprintf(stderr, "the process ended (port 3000 taken?): %s\n", p.stderr_text().c_str());
    std::exit(1);
  }
  return {ms, rss_kib(p.pid())};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  auto& cluster = testsupport::PgCluster::instance();
  const std::string db = cluster.create_database();

  ServerProcess::Options server;
  server.env = {{"PGHOST", cluster.host()},
                {"PGPORT", std::to_string(cluster.port())},
                {"PGUSER", cluster.user()},
                {"PGPASSWORD", cluster.password()},
                {"PGDATABASE", db}};
  {
    // The first start migrates; the measured ones find nothing pending.
    ServerProcess first(server);
    first.wait_ready();
    cluster.run(db, "INSERT INTO tracks (id, name) VALUES (1, 'Bench')");
  }
  ServerProcess::Options floor = server;
  floor.binary = testsupport::server_binary();
  floor.binary = floor.binary.substr(0, floor.binary.rfind("/quorvel-backend/")) + "/bench/startup/startup_floor";

  std::vector<double> ours_ms, floor_ms, ours_rss, floor_rss;
  for (int i = 0; i < runs; ++i) {
    Sample s = measure(server);
    ours_ms.push_back(s.ms);
    ours_rss.push_back(static_cast<double>(s.rss));
    Sample f = measure(floor);
    floor_ms.push_back(f.ms);
    floor_rss.push_back(static_cast<double>(f.rss));
  }
  const double om = median(ours_ms), fm = median(floor_ms);
  const double omin = *std::min_element(ours_ms.begin(), ours_ms.end());
  const double fmin = *std::min_element(floor_ms.begin(), floor_ms.end());
  const double orss = median(ours_rss) / 1024.0, frss = median(floor_rss) / 1024.0;
  std::printf(
      "startup, median of %d (fastest): ours %.1f ms (%.1f), floor of exec + one connection %.1f ms (%.1f), "
      "ratio %.2f; goal <= 150 ms: %s\n",
      runs, om, omin, fm, fmin, om / fm, om <= 150 ? "met" : "missed");
  std::printf("idle RSS: ours %.1f MiB, floor %.1f MiB, ratio %.2f; goal <= 20 MiB: %s\n", orss, frss, orss / frss,
              orss <= 20 ? "met" : "missed");
  return 0;
}
