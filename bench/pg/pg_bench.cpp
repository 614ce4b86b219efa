// Round trips per second of "SELECT $1::int" through the asynchronous pool, against the
// floor of libpq in a blocking loop (prepared once, like the pool's statement cache) on
// as many OS threads as the pool has concurrent coroutines. Everything runs against one
// throwaway cluster in the same run.
#include "blocking_libpq.hpp"
#include "http/runtime.hpp"
#include "pg/pg.hpp"
#include "testsupport/pg_cluster.hpp"
#include "timing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using bench::Clock;

namespace {

double seconds_per_run = 2.0;

// A rate and the client CPU (user + system, all threads of this process) it cost.
struct Rate {
  double per_second = 0;
  double cpu_us_per_trip = 0;
};

Rate rate(long trips, double elapsed, double cpu) {
  return {static_cast<double>(trips) / elapsed, cpu * 1e6 / static_cast<double>(trips)};
}

// libpq, blocking: each thread owns one connection and loops until the end time.
Rate libpq_floor(const pg::ConnectParams& params, int threads) {
  std::vector<PGconn*> conns;
  for (int i = 0; i < threads; ++i) {
    PGconn* c = bench::connect_blocking(params);
    PQclear(PQprepare(c, "s", "SELECT $1::int", 1, nullptr));
    conns.push_back(c);
  }
  std::atomic<long> total{0};
  const bench::Timed t = bench::run_threads(threads, seconds_per_run, [&](int i, Clock::time_point end) {
    PGconn* c = conns[i];
    long n = 0;
    char value[24];
    while (Clock::now() < end) {
      std::snprintf(value, sizeof value, "%ld", n);
      const char* v[] = {value};
      PGresult* r = PQexecPrepared(c, "s", 1, v, nullptr, nullptr, 0);
      if (PQresultStatus(r) != PGRES_TUPLES_OK || std::atol(PQgetvalue(r, 0, 0)) != n) std::abort();
      PQclear(r);
      ++n;
    }
    total += n;
  });
  for (PGconn* c : conns) PQfinish(c);
  return rate(total, t.elapsed, t.cpu);
}

// The pool: `concurrency` coroutines spread over the server's runtime of `threads` threads. With
// `acquire_each`, every round trip borrows a connection from the pool (and so pays for
// the check before hand-out), as a request handler does.
Rate pool_rate(const pg::ConnectParams& params, int concurrency, int threads, bool acquire_each) {
  http::Runtime runtime(static_cast<unsigned>(threads));
  std::atomic<long> total{0};
  double cpu = 0;
  Clock::time_point start, end;
  std::atomic<Clock::rep> last_done{0};
  asio::co_spawn(
      runtime.main(),
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pool = co_await pg::Pool::create(ex, params);
        {  // open all connections and prepare the statement on each before timing
          std::vector<pg::PooledConnection> warm;
          for (int i = 0; i < concurrency; ++i) {
            warm.push_back(co_await pool.acquire());
            co_await warm.back().query("SELECT $1::int", 0);
          }
        }
        start = Clock::now();
        cpu = bench::cpu_seconds();
        end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_run));
        // Each worker holds a copy of the pool; the runtime runs out when the last ends.
        for (int i = 0; i < concurrency; ++i) {
          asio::co_spawn(
              runtime.next(),
              [&, pool]() -> asio::awaitable<void> {
                long n = 0;
                std::optional<pg::PooledConnection> held;
                if (!acquire_each) held.emplace(co_await pool.acquire());
                while (Clock::now() < end) {
                  const auto value = static_cast<std::int32_t>(n);
                  pg::Result r;
                  if (acquire_each) {
                    auto conn = co_await pool.acquire();
                    r = co_await conn.query("SELECT $1::int", value);
                  } else {
                    r = co_await held->query("SELECT $1::int", value);
                  }
                  if (r.get<std::int32_t>(0, 0) != value) std::abort();
                  ++n;
                }
                total += n;
                Clock::rep now = Clock::now().time_since_epoch().count();
                for (Clock::rep seen = last_done; now > seen && !last_done.compare_exchange_weak(seen, now);) {
                }
              },
              asio::detached);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  runtime.run();
  double elapsed = std::chrono::duration<double>(Clock::duration(last_done.load()) - start.time_since_epoch()).count();
  return rate(total, elapsed, bench::cpu_seconds() - cpu);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds_per_run = std::atof(argv[i + 1]);
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* t = std::getenv("PG_BENCH_THREADS")) threads = std::atoi(t);

  auto& cluster = testsupport::PgCluster::instance();
  const pg::ConnectParams params = cluster.params(cluster.create_database());

  // The machine's load varies from moment to moment, so each figure is the best of a few
  // runs, ours and the floor's taken in turn.
  int rounds = 3;
  if (const char* r = std::getenv("PG_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::printf("SELECT $1::int round trips per second (best of %d runs of %.1f s), server runtime of %d threads\n",
              rounds, seconds_per_run, threads);
  struct Row {
    const char* name;
    int concurrency;
    bool acquire_each;
  };
  const Row rows[] = {
      {"1 coroutine, connection held", 1, false},
      {"10 coroutines, connection held", 10, false},
      {"10 coroutines, acquire + check per query", 10, true},
  };
  Rate floor1, floor10, ours[3];
  for (int round = 0; round < rounds; ++round) {
    bench::keep_best(floor1, libpq_floor(params, 1));
    bench::keep_best(floor10, libpq_floor(params, 10));
    for (int i = 0; i < 3; ++i)
      bench::keep_best(ours[i], pool_rate(params, rows[i].concurrency, threads, rows[i].acquire_each));
  }
  std::printf("  %-42s %9s %8s   %-27s %9s %8s   %s\n", "", "trips/s", "cpu us", "floor", "trips/s", "cpu us", "ratio");
  for (int i = 0; i < 3; ++i) {
    const Row& row = rows[i];
    const Rate& floor = row.concurrency == 1 ? floor1 : floor10;
    std::printf("  %-42s %9.0f %8.1f   libpq blocking, %2d thread%s %9.0f %8.1f   %.2f\n", row.name, ours[i].per_second,
                ours[i].cpu_us_per_trip, row.concurrency, row.concurrency == 1 ? " " : "s", floor.per_second,
                floor.cpu_us_per_trip, ours[i].per_second / floor.per_second);
  }
  return 0;
}
