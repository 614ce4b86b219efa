// The server's memory over a long race day: a seeded season, then for BENCH_SOAK_MINUTES
// (2 by default; 25 for the figure) 8 race-control clients post a lap each every 215 ms
// into races started and ended one after another (every 5 minutes, or a quarter of a
// shorter soak), 300 Socket.IO clients listen (half on long-polling alone, half upgraded to
// WebSocket), and 16 site readers ask for pages of the live race and the season, pausing
// after each (100 ms; 1 s for the one that reads the season standings). It prints the
// server's RSS and its allocator's bytes in use and held (read in the server by the
// preloaded probe of malloc_probe.cpp) when idle, once the Socket.IO clients have joined,
// every 30 s of the soak and at rest after it. It checks that the RSS levels off: over the
// last half of the soak it grows less than 10 %, and at rest it stays within twice the peak
// bytes in use plus the RSS of the idle server.
#include "http_client.hpp"
#include "proc.hpp"
#include "race_control.hpp"
#include "season_seed.hpp"
#include "server_options.hpp"
#include "socketio_listeners.hpp"
#include "testsupport/files.hpp"
#include "testsupport/pg_cluster.hpp"
#include "testsupport/server_process.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int lap_clients = 8;
constexpr auto lap_interval = 215ms;
constexpr int polling_listeners = 150, upgraded_listeners = 150, listeners_per_process = 50;
constexpr int readers = 16;
constexpr auto reader_pause = 100ms, standings_pause = 1000ms;
constexpr auto sample_interval = 30s;
constexpr auto longest_event = 300s;
// After the load, long enough for every Socket.IO session to be gone, also one whose client
// left without closing it (ping interval plus ping timeout: 45 s).
constexpr auto rest = 60s;
constexpr double growth_goal = 0.10;

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The allocator's figures of the server, from the probe: each request appends a line.
class MallocProbe {
 public:
  struct Figures {
    long long in_use = -1, held = -1;  // bytes
    std::string arenas;                // bytes held by each of glibc's arenas, "a,b,..."
  };

  MallocProbe(pid_t pid, std::string path) : pid_(pid), path_(std::move(path)) {}

  Figures read() {
    ::kill(pid_, SIGUSR2);
    ++asked_;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      std::ifstream in(path_);
      long n = 0;
      std::string line, last;
      while (std::getline(in, line))
        if (!line.empty()) ++n, last = line;
      if (n >= asked_) return parse(last);
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

 private:
  static long long field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 2);
  }
  static Figures parse(const std::string& line) {
    const auto arenas = line.find(" arenas=");
    return {field(line, "in_use"), field(line, "held"),
            arenas == std::string::npos ? "" : line.substr(arenas + std::strlen(" arenas="))};
  }

  pid_t pid_;
  std::string path_;
  long asked_ = 0;
};

double mib(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct Sample {
  double seconds = 0;
  long rss_kib = 0;
  MallocProbe::Figures malloc;
};

void print_sample(const char* label, const Sample& s) {
  std::printf("  %-8s %8.1f %12.1f %12.1f\n", label, s.rss_kib / 1024.0, mib(s.malloc.in_use), mib(s.malloc.held));
  std::fflush(stdout);
}

// Threads of the load, each running until `stop`; the first failure stops them all.
class Load {
 public:
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  template <class Work>
  void spawn(Work work) {
    threads_.emplace_back([this, work] {
      try {
        work(stop_);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        if (failure_.empty()) failure_ = e.what();
        stop_ = true;
      }
    });
  }

  bool stopped() const { return stop_; }

  // Stops the threads and waits for them; throws the first failure.
  void finish() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    if (!failure_.empty()) throw std::runtime_error(std::exchange(failure_, {}));
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string failure_;
  std::vector<std::thread> threads_;
};

// What race control posts: races one after another, and in each a lap of every driver every
// lap_interval. Laps wait while a race ends and the next one starts, so that every lap
// belongs to a running race.
class RaceControl {
 public:
  explicit RaceControl(std::chrono::seconds event_length) : event_length_(event_length) {}

  // The active track and the first race, then the controllers of the drivers and the one
  // that ends each race and starts the next.
  void start(Load& load) {
    post(bench::envelope(next_time(), "util.set_active_track", R"({"id":1,"name":"Bench track"})"));
    open_event();
    for (int d = 1; d <= lap_clients; ++d) load.spawn([this, d](const std::atomic<bool>& stop) { drive(d, stop); });
    load.spawn([this](const std::atomic<bool>& stop) {
      for (auto ends = Clock::now() + event_length_; !stop; std::this_thread::sleep_for(100ms)) {
        if (Clock::now() < ends) continue;
        switching_ = true;
        {
          std::unique_lock lock(race_);
          end_event();
          open_event();
        }
        switching_ = false;
        ends = Clock::now() + event_length_;
      }
    });
  }

  // Ends the last race, once the load has stopped.
  void finish() { end_event(); }

  std::int64_t event() const { return event_; }
  long events() const { return events_; }
  long laps() const { return laps_; }
  long refused() const { return refused_; }

 private:
  // Distinct instants: the history rows of one event are keyed by their time.
  std::int64_t next_time() {
    last_time_ = std::max(last_time_ + 1, unix_ms());
    return last_time_;
  }

  // On a connection of its own: minutes pass between race control's posts, longer than the
  // server keeps an idle connection open.
  static void post(const std::string& body) {
    if (bench::HttpClient().post_event(body) != 200) throw std::runtime_error("race control was refused: " + body);
  }

  void open_event() {
    const std::int64_t id = next_time();
    post(bench::event_start_body(id));
    for (const char* change : {R"({"old":"prepare_for_start","new":"starting","event_id":)",
                               R"({"old":"starting","new":"running","event_id":)"})
      post(bench::envelope(next_time(), "event.change_status", change + std::to_string(id) + "}"));
    event_ = id;
    ++events_;
  }

  void end_event() { post(bench::envelope(next_time(), "event.change_status", R"({"old":"running"})")); }

  // One driver's controller: its laps in sectors of 7 to 9 s, so that records fall now and
  // then, most often early in a race.
  void drive(int driver, const std::atomic<bool>& stop) {
    bench::HttpClient client;
    std::mt19937 rng(static_cast<unsigned>(driver));
    std::uniform_int_distribution<std::int32_t> sector(7000, 9000);
    std::int64_t event = 0;
    int lap = 0;
    for (auto due = Clock::now(); !stop; due += lap_interval) {
      std::this_thread::sleep_until(due);
      while (switching_) std::this_thread::sleep_for(1ms);
      std::shared_lock lock(race_);
      if (event != event_) event = event_, lap = 0;
      const int status = client.post_event(bench::lap_body(driver, ++lap, {sector(rng), sector(rng), sector(rng)}));
      ++laps_;
      if (status != 200) ++refused_;
    }
  }

  const std::chrono::seconds event_length_;
  std::shared_mutex race_;
  // Set while a race ends and the next starts: the drivers hold back their laps, which would
  // otherwise keep the lock shared for as long as their posts overlap.
  std::atomic<bool> switching_{false};
  std::atomic<std::int64_t> event_{0};
  std::atomic<long> events_{0}, laps_{0}, refused_{0};
  std::int64_t last_time_ = 0;
};

// Site readers: all but one go round the pages of the live race and of the season, each from
// its own place, pausing reader_pause after each; the last asks for the season standings, a
// read over every lap of the season (about 10 MB of answer and work on the seeded one),
// pausing standings_pause.
class Readers {
 public:
  explicit Readers(const RaceControl& race) : race_(race) {}

  void start(Load& load) {
    for (int r = 0; r + 1 < readers; ++r)
      load.spawn([this, r](const std::atomic<bool>& stop) {
        read(stop, reader_pause, [this, n = r]() mutable { return page(race_.event(), n++); });
      });
    load.spawn([this](const std::atomic<bool>& stop) {
      read(stop, standings_pause, [] { return std::string("/api/v2/season/standings"); });
    });
  }

  long reads() const { return reads_; }
  long failed() const { return failed_; }

 private:
  // The n-th page of a reader's round.
  static std::string page(std::int64_t event, int n) {
    const std::string e = std::to_string(event), d = std::to_string(n % lap_clients + 1);
    const std::string past = std::to_string(bench::season_first_event + (n * 37 % bench::season_events) * 1000);
    const std::string pages[] = {"/api/v2/tv_data",
                                 "/api/v2/laps?event=" + e + "&limit=100&page=0",
                                 "/api/v2/laps?event=" + e + "&driver=" + d,
                                 "/api/v3/event?id=" + e,
                                 "/api/v2/event_best?event=" + e,
                                 "/api/v2/driver_best?driver=" + d + "&event=" + e,
                                 "/api/v2/track_best?track=1",
                                 "/api/v2/events",
                                 "/api/v2/driver/by-id/" + d,
                                 "/api/v2/tracks",
                                 "/api/v2/laps?event=" + past + "&limit=50&page=" + std::to_string(n % 20),
                                 "/api/v3/event?id=" + past};
    return pages[static_cast<std::size_t>(n) % std::size(pages)];
  }

  template <class Next>
  void read(const std::atomic<bool>& stop, std::chrono::milliseconds pause, Next next) {
    bench::HttpClient client;
    while (!stop) {
      if (client.get(next()) != 200) ++failed_;
      ++reads_;
      std::this_thread::sleep_for(pause);
    }
  }

  const RaceControl& race_;
  std::atomic<long> reads_{0}, failed_{0};
};

std::vector<bench::ListenerGroup> listener_groups() {
  std::vector<bench::ListenerGroup> groups;
  // Numbered from 2 on, so that the script's choice is the upgrade for every client.
  int next = 2;
  for (int n = 0; n < upgraded_listeners; n += listeners_per_process, next += listeners_per_process)
    groups.push_back({std::min(listeners_per_process, upgraded_listeners - n), next, ""});
  for (int n = 0; n < polling_listeners; n += listeners_per_process, next += listeners_per_process)
    groups.push_back({std::min(listeners_per_process, polling_listeners - n), next, "polling"});
  return groups;
}

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && std::atof(v) > 0 ? std::atof(v) : fallback;
}

}  // namespace

int main() {
  std::unique_ptr<testsupport::ServerProcess> server;
  try {
    const double minutes = env_number("BENCH_SOAK_MINUTES", 2);
    const auto soak = std::chrono::seconds(static_cast<long>(minutes * 60));
    const auto event_length = std::min<std::chrono::seconds>(longest_event, soak / 4);
    // The server at its defaults (one worker thread per processor) unless told otherwise.
    const unsigned threads = static_cast<unsigned>(
        env_number("QUORVEL_WORKER_THREADS", std::max(1u, std::thread::hardware_concurrency())));
    const char* binary_dir = std::getenv("QUORVEL_BINARY_DIR");
    const char* source_dir = std::getenv("QUORVEL_SOURCE_DIR");
    if (!binary_dir || !source_dir) throw std::runtime_error("QUORVEL_BINARY_DIR and QUORVEL_SOURCE_DIR must be set");

    auto& cluster = testsupport::PgCluster::instance();
    const std::string database = cluster.create_database();
    testsupport::start_serving(bench::server_options(database, 1, "quorvel-soak-bench"), 600s).reset();
    cluster.run(database, bench::season_seed_sql());

    auto options = std::getenv("QUORVEL_WORKER_THREADS")
                       ? bench::server_options(database, threads, "quorvel-soak-bench")
                       : bench::server_options(database, std::nullopt, "quorvel-soak-bench");
    const std::string probe_file = options.workdir + "/malloc-probe";
    const char* preload = std::getenv("LD_PRELOAD");
    options.env["LD_PRELOAD"] =
        (preload && *preload ? std::string(preload) + ":" : "") + binary_dir + "/bench/soak/libsoak_malloc_probe.so";
    options.env["SOAK_MALLOC_PROBE"] = probe_file;
    server = testsupport::start_serving(options, 600s);
    MallocProbe probe(server->pid(), probe_file);

    std::printf(
        "soak: %g min; %d race-control clients, a lap each every %lld ms, races of %lld s; %d Socket.IO clients "
        "(%d long-polling); %d readers pausing %lld ms (one of the standings, %lld ms); server on %u worker "
        "threads\n",
        minutes, lap_clients, static_cast<long long>(lap_interval.count()),
        static_cast<long long>(event_length.count()), polling_listeners + upgraded_listeners, polling_listeners,
        readers, static_cast<long long>(reader_pause.count()), static_cast<long long>(standings_pause.count()),
        threads);
    std::printf("  %-8s %8s %12s %12s\n", "t (s)", "RSS MiB", "in use MiB", "held MiB");
    std::this_thread::sleep_for(2s);
    const Sample idle{0, bench::rss_kib(server->pid()), probe.read()};
    print_sample("idle", idle);

    bench::Listeners listeners(source_dir, listener_groups());
    std::this_thread::sleep_for(2s);
    const Sample joined{0, bench::rss_kib(server->pid()), probe.read()};
    print_sample("joined", joined);
    RaceControl race(event_length);
    Readers site(race);
    Load load;
    race.start(load);
    site.start(load);

    const double cpu_before = bench::process_cpu_seconds(server->pid());
    const auto start = Clock::now();
    std::vector<Sample> samples;
    for (auto next = start + sample_interval; next <= start + soak && !load.stopped(); next += sample_interval) {
      std::this_thread::sleep_until(next);
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      samples.push_back({t, bench::rss_kib(server->pid()), probe.read()});
      print_sample(std::to_string(static_cast<int>(t + 0.5)).c_str(), samples.back());
    }
    const double cpu = bench::process_cpu_seconds(server->pid()) - cpu_before;
    const double loaded_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    load.finish();
    race.finish();
    const bench::Listeners::Received received = listeners.finish();

    std::this_thread::sleep_for(rest);
    const Sample at_rest{0, bench::rss_kib(server->pid()), probe.read()};
    print_sample("at rest", at_rest);
    if (!at_rest.malloc.arenas.empty()) {
      std::printf("  held by each arena at rest, MiB:");
      for (std::size_t at = 0; at < at_rest.malloc.arenas.size();) {
        const std::size_t comma = std::min(at_rest.malloc.arenas.find(',', at), at_rest.malloc.arenas.size());
        std::printf(" %.1f", mib(std::atoll(at_rest.malloc.arenas.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
      std::printf("\n");
    }

    std::printf(
        "  %ld races, %ld laps (%ld refused), %ld reads (%ld not 200); fewest events one Socket.IO client received: "
        "%ld, clients dropped: %d; server CPU %.2f cores\n",
        race.events(), race.laps(), race.refused(), site.reads(), site.failed(), received.fewest, received.dropped,
        cpu / loaded_seconds);
    std::printf("  RSS per Socket.IO client, joined and idle: %.1f KiB\n",
                static_cast<double>(joined.rss_kib - idle.rss_kib) / (polling_listeners + upgraded_listeners));
    if (samples.size() >= 2) {
      // The sample nearest the middle of the soak against the last.
      const double half = samples.back().seconds / 2;
      const Sample& mid = *std::min_element(samples.begin(), samples.end(), [&](const Sample& a, const Sample& b) {
        return std::abs(a.seconds - half) < std::abs(b.seconds - half);
      });
      const double growth = static_cast<double>(samples.back().rss_kib - mid.rss_kib) / static_cast<double>(mid.rss_kib);
      std::printf("goal: RSS grows < 10 %% over the last half of the soak (%.0f s to %.0f s): %+.1f %%, %s\n",
                  mid.seconds, samples.back().seconds, growth * 100, growth < growth_goal ? "met" : "not met");
    }
    long long peak_in_use = idle.malloc.in_use;
    for (const Sample& s : samples) peak_in_use = std::max(peak_in_use, s.malloc.in_use);
    const double bound_kib = 2.0 * static_cast<double>(peak_in_use) / 1024.0 + static_cast<double>(idle.rss_kib);
    std::printf("goal: RSS at rest <= 2 x peak in use + idle RSS (2 x %.1f + %.1f = %.1f MiB): %.1f MiB, %s\n",
                mib(peak_in_use), idle.rss_kib / 1024.0, bound_kib / 1024.0, at_rest.rss_kib / 1024.0,
                static_cast<double>(at_rest.rss_kib) <= bound_kib ? "met" : "not met");
    const std::string errors = server->stderr_text();
    if (!errors.empty()) std::printf("server stderr:\n%s\n", errors.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak bench failed: %s\n", e.what());
    if (server) std::fprintf(stderr, "server stderr:\n%s\n", server->stderr_text().c_str());
    return 1;
  }
}
