#pragma once
// Timed runs on plain threads for the benchmarks' blocking floors, the CPU time they cost,
// and keeping the best figure of several rounds.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// User + system CPU seconds of all threads of this process so far.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timed {
  double elapsed = 0;  // seconds from the common start until the last thread ended
  double cpu = 0;      // CPU seconds of the process meanwhile
};

// Starts `threads` threads, then lets them go together: each calls `work(i, end)`, which
// loops until `end`, `seconds` after the start. Set-up before the start is the caller's,
// so that it stays out of the figures.
template <class Work>
Timed run_threads(int threads, double seconds, Work work) {
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      work(i, end);
    });
  }
  const auto start = Clock::now();
  const double cpu = cpu_seconds();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& w : workers) w.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu};
}

// Of a round's figure and the best so far, keeps the one with the higher rate.
template <class Figures>
void keep_best(Figures& kept, const Figures& candidate) {
  if (candidate.per_second > kept.per_second) kept = candidate;
}

}  // namespace bench
