// A probe preloaded into the server under the soak (LD_PRELOAD), so that the allocator's own
// figures, which only the process itself can read, reach the benchmark without the server
// having any way to show them. With SOAK_MALLOC_PROBE set to a file path, each SIGUSR2 sent
// to the process appends one line to that file:
//   <n> in_use=<bytes> held=<bytes> free=<bytes> mapped=<bytes> arenas=<bytes>,...
// n counts the lines from 1. in_use is what the program has allocated and not freed, held
// what the allocator holds for it, free the difference. With glibc (mallinfo2) held is what
// its heaps have taken from the kernel plus the blocks mapped one by one (mapped); with
// jemalloc (stats.allocated, stats.resident, stats.mapped) it is the allocator's resident
// pages, and mapped all that it has mapped. Under glibc, arenas=a,b,... gives what each of
// its arenas holds (malloc_info), the main arena first.
//
// mallinfo2 takes the arenas' locks, which a signal handler must not: the signal is blocked
// before the program starts any thread (every thread inherits the mask), and a thread of the
// probe's own takes it with sigwait and reads the figures in ordinary thread context.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char* out_path = nullptr;

sigset_t probe_signal() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR2);
  return s;
}

struct Figures {
  std::size_t in_use, held, mapped;
};

// jemalloc's control call, when jemalloc is the process's allocator.
using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

std::size_t jemalloc_stat(Mallctl ctl, const char* name) {
  std::size_t v = 0, len = sizeof v;
  return ctl(name, &v, &len, nullptr, 0) == 0 ? v : 0;
}

Figures figures() {
  if (auto ctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"))) {
    std::uint64_t epoch = 1;  // refreshes the figures below
    std::size_t len = sizeof epoch;
    ctl("epoch", &epoch, &len, &epoch, len);
    return {jemalloc_stat(ctl, "stats.allocated"), jemalloc_stat(ctl, "stats.resident"),
            jemalloc_stat(ctl, "stats.mapped")};
  }
  const struct mallinfo2 m = mallinfo2();
  return {m.uordblks + m.hblkhd, m.arena + m.hblkhd, m.hblkhd};
}

// What each of glibc's arenas holds, from malloc_info's report: "a,b,..." in bytes, the main
// arena first; empty under jemalloc.
std::string arenas() {
  if (dlsym(RTLD_DEFAULT, "mallctl")) return {};
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  if (!f) return {};
  malloc_info(0, f);
  std::fclose(f);
  std::string out;
  // Each arena's "<heap nr=...>" element holds a "<system type="current" size="..."/>".
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr;) {
    const char* current = std::strstr(at, "<system type=\"current\" size=\"");
    if (!current) break;
    current += std::strlen("<system type=\"current\" size=\"");
    if (!out.empty()) out += ',';
    out.append(current, std::strcspn(current, "\""));
    at = current;
  }
  std::free(text);
  return out;
}

void* serve(void*) {
  const sigset_t s = probe_signal();
  for (unsigned long n = 1;; ++n) {
    int sig = 0;
    if (sigwait(&s, &sig) != 0) continue;
    const Figures m = figures();
    if (std::FILE* f = std::fopen(out_path, "a")) {
      std::fprintf(f, "%lu in_use=%zu held=%zu free=%zu mapped=%zu arenas=%s\n", n, m.in_use, m.held,
                   m.held - m.in_use, m.mapped, arenas().c_str());
      std::fclose(f);
    }
  }
  return nullptr;
}

__attribute__((constructor)) void start_probe() {
  const char* path = std::getenv("SOAK_MALLOC_PROBE");
  if (!path || !*path) return;
  out_path = strdup(path);
  const sigset_t s = probe_signal();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  pthread_t t;
  if (pthread_create(&t, nullptr, serve, nullptr) == 0) pthread_detach(t);
}

}  // namespace
