// The server binary with its production settings under two attacks, each while a normal
// client sends GET /api/v2/drivers every 100 ms on a keep-alive connection:
//   (a) 1000 connections that each announce a 2 MiB body, send all of it but 64 KiB at
//       once and then 1 byte every 5 s, for 60 s (a closed one comes back 5 s later);
//   (b) 200 000 Engine.IO handshakes from 4 keep-alive connections.
// Prints the server's peak RSS during each attack and its RSS before and after, read from
// /proc/<pid>/status, how the attacking connections ended, and the normal client's answers
// and p99. The database is a throwaway cluster holding 40 drivers.
#include "proc.hpp"
#include "testsupport/files.hpp"
#include "testsupport/pg_cluster.hpp"
#include "testsupport/server_process.hpp"
#include "timing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using bench::Clock;
using bench::rss_kib;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Measures how one server process holds up under load and prints the figures next to fixed goals.
// main prepares the descriptor limit and the database, takes a baseline with no attack, then runs
// the two attacks in turn against the same process, so the second starts from whatever memory the
// first left behind. Both attacks share one frame: read the RSS, start the RSS sampler and the
// normal client on threads of their own, apply the load, stop both, wait, and read the RSS again.
// The client's counters are plain fields, so its thread must be joined before they are printed.
constexpr int slow_connections = 1000;
constexpr std::size_t announced_body = 2097152;
constexpr std::size_t withheld_body = 65536;
constexpr auto trickle_every = 5s;
constexpr auto slow_attack_time = 60s;
// A connection the server closes unanswered this long after its first byte or later was
// closed by the request deadline (30 s), not by anything else.
constexpr auto deadline_close = 25s;
constexpr int handshake_count = 200000;
constexpr int flood_connections = 4;
constexpr auto normal_every = 100ms;
constexpr auto settle_time = 5s;
constexpr auto quiet_time = 10s;
// A session that never joins a namespace is gone after the ping interval and timeout (45 s).
constexpr auto session_expiry = 50s;

// The normal client and both attacks connect here. The Host headers repeat the address and port as
// text, so a change of port has to be made there as well.
const tcp::endpoint server_endpoint(asio::ip::make_address("127.0.0.1"), 3000);

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The highest RSS of the server while it runs, sampled every 20 ms.
class RssWatch {
 public:
  // The thread starts in the initializer list and uses stop_ and peak_ at once, so both must be
  // declared before thread_. A spike shorter than the 20 ms between two samples can be missed. The
  // peak starts at 0, so the -1 that rss_kib gives for a vanished process never changes it.
  explicit RssWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), rss_kib(pid));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~RssWatch() { finish(); }
  // May be called more than once: the destructor calls it again after an explicit call, and the
  // joinable check makes the second call return the same peak without another join.
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// GET /api/v2/drivers every 100 ms on one keep-alive connection (a new one after a failure),
// each answer within 5 s.
class NormalClient {
 public:
  NormalClient() {
    // The coroutine is queued before the thread starts, because run() on an io_context without
    // work returns at once.
    asio::co_spawn(ioc_, run(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~NormalClient() { finish(); }

  // run() sees the flag only at the top of its loop; when it returns, the io_context is out of
  // work and the thread ends. The join can therefore take the rest of a 100 ms pause, or longer
  // while a request waits for its 5 s expiry.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Call after finish(), since it sorts and reads what the client's thread writes. Only answers
  // with 200 have a latency, so failures do not raise the p99; they miss the goal through ok_ ==
  // sent_ instead. With 600 latencies the p99 is the one at index 600 * 99 / 100 = 594 of the
  // sorted list.
  void print(const char* during) {
    std::sort(latencies_.begin(), latencies_.end());
    const double p99 =
        latencies_.empty() ? 0 : latencies_[std::min(latencies_.size() - 1, latencies_.size() * 99 / 100)];
    const double max = latencies_.empty() ? 0 : latencies_.back();
    std::printf(
        "  normal client during %s: %d of %d answered 200, %d failed; p99 %.1f ms, max %.1f ms (goal: every "
        "answer, p99 <= 50 ms: %s)\n",
        during, ok_, sent_, sent_ - ok_, p99, max, ok_ == sent_ && p99 <= 50 ? "met" : "not met");
  }

 private:
  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    asio::steady_timer pause(ex);
    auto next = Clock::now();
    while (!stop_) {
      boost::system::error_code ec;
      if (!stream) {
        stream = std::make_unique<beast::tcp_stream>(ex);
        stream->expires_after(5s);
        co_await stream->async_connect(server_endpoint, asio::redirect_error(asio::use_awaitable, ec));
        buffer.clear();
      }
      beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/api/v2/drivers", 11);
      req.set(beast::http::field::host, "127.0.0.1:3000");
      beast::http::response<beast::http::string_body> res;
      const auto start = Clock::now();
      // Counted even when the connect has just failed, so that an unreachable server shows up as
      // failed requests and not as fewer requests.
      ++sent_;
      if (!ec) {
        // One expiry covers both the write and the read, as it is not set again between them. A
        // connect before them has its own 5 s and is not part of the latency, which starts after
        // it.
        stream->expires_after(5s);
        co_await beast::http::async_write(*stream, req, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) co_await beast::http::async_read(*stream, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && res.result_int() == 200) {
        ++ok_;
        latencies_.push_back(ms_between(start, Clock::now()));
      } else {
        // Any failure drops the connection, a status other than 200 included, and the next round
        // opens a new one with an empty buffer.
        stream.reset();
      }
      // The schedule advances by fixed steps and not from the last answer. After an answer that
      // took 350 ms, next lies 250 ms in the past, so the following requests go out without a
      // pause until the schedule is caught up.
      next += normal_every;
      pause.expires_at(next);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context ioc_;
  std::atomic<bool> stop_{false};
  int sent_ = 0, ok_ = 0;
  std::vector<double> latencies_;
  std::thread thread_;
};

// Shared by the slow_body coroutines without a lock, because a single thread runs them all. Each
// opened connection ends in exactly one of reset_sending, closed_by_deadline, closed_early,
// open_at_end or answers. Reconnects count again, so opened can exceed slow_connections.
struct SlowStats {
  int opened = 0;
  int connect_failed = 0;
  int reset_sending = 0;       // the first write failed: a refusal not read yet, or the cap
  int closed_by_deadline = 0;  // closed unanswered after deadline_close or later
  int closed_early = 0;        // closed unanswered before that
  int open_at_end = 0;
  std::map<int, int> answers;  // status code -> count
};

std::string slow_head() {
  return "POST /api/v2/events HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(announced_body) + "\r\n\r\n";
}

// One attacking connection after another until `end`.
asio::awaitable<void> slow_body(SlowStats& st, const std::string& burst, Clock::time_point end) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (Clock::now() < end) {
    boost::system::error_code ec;
    tcp::socket s(ex);
    co_await s.async_connect(server_endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ++st.connect_failed;
    } else {
      ++st.opened;
      const auto start = Clock::now();
      co_await asio::async_write(s, asio::buffer(burst), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ++st.reset_sending;
      } else {
        std::size_t trickled = 0;
        for (;;) {
          const auto now = Clock::now();
          if (now >= end) {
            ++st.open_at_end;
            break;
          }
          // Cut to the time left, so that the coroutine wakes at `end` and does not overrun it by
          // up to 5 s.
          timer.expires_after(std::min<Clock::duration>(trickle_every, end - now));
          // Whichever wait completes first cancels the other: index 0 means the socket became
          // readable, index 1 that the next byte is due.
          auto woke = co_await (s.async_wait(tcp::socket::wait_read, asio::use_awaitable) ||
                                timer.async_wait(asio::use_awaitable));
          if (woke.index() == 0) {  // an answer or the close
            char head[16] = {};
            // This blocking read does not stall the other coroutines, since the socket is already
            // readable. One byte of the zeroed array stays unread to keep it terminated for atoi.
            // In "HTTP/1.1 413" the status starts at offset 9 and is complete after 12 bytes,
            // hence the n >= 12. A close gives n = 0 and falls to the branches below.
            const std::size_t n = s.read_some(asio::buffer(head, sizeof head - 1), ec);
            if (n >= 12 && std::string_view(head, 5) == "HTTP/") {
              ++st.answers[std::atoi(head + 9)];
            } else if (Clock::now() - start >= deadline_close) {
              ++st.closed_by_deadline;
            } else {
              ++st.closed_early;
            }
            break;
          }
          // Keeps at least one byte of the body back, so the request never becomes complete. In 60
          // s only about a dozen bytes are sent, far below that bound. The write's error is not
          // looked at here; a closed connection shows in the next wait.
          if (trickled < withheld_body - 1) {
            co_await asio::async_write(s, asio::buffer("x", 1), asio::redirect_error(asio::use_awaitable, ec));
            ++trickled;
          }
        }
      }
    }
    s.close(ec);
    if (Clock::now() >= end) break;
    timer.expires_after(std::min<Clock::duration>(trickle_every, end - Clock::now()));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void slow_body_attack(pid_t pid) {
  std::printf(
      "(a) %d connections announcing %zu-byte bodies to POST /api/v2/events, all but %zu bytes sent at "
      "once, then 1 byte every %lld s, for %lld s\n",
      slow_connections, announced_body, withheld_body, static_cast<long long>(trickle_every.count()),
      static_cast<long long>(slow_attack_time.count()));
  const long before = rss_kib(pid);
  // 2097152 - 65536 = 2031616 body bytes after the head. All connections send from this one
  // string, so the bench does not hold a copy for each.
  const std::string burst = slow_head() + std::string(announced_body - withheld_body, 'x');
  SlowStats st;
  RssWatch watch(pid);
  NormalClient normal;
  {
    asio::io_context ioc(1);
    const auto end = Clock::now() + slow_attack_time;
    for (int i = 0; i < slow_connections; ++i) asio::co_spawn(ioc, slow_body(st, burst, end), asio::detached);
    // Returns when the last coroutine has finished, shortly after `end`.
    ioc.run();
  }
  normal.finish();
  const long peak = watch.finish();
  std::this_thread::sleep_for(settle_time);
  const long after = rss_kib(pid);
  std::string answers;
  for (const auto& [code, n] : st.answers) answers += " " + std::to_string(n) + " x " + std::to_string(code) + ";";
  std::printf(
      "  attacking connections: %d opened (%d connects failed); %d closed by the request deadline, %d closed "
      "earlier without an answer, %d reset while sending their first bytes, %d still open at the end; answered:%s\n",
      st.opened, st.connect_failed, st.closed_by_deadline, st.closed_early, st.reset_sending, st.open_at_end,
      answers.empty() ? " none" : answers.c_str());
  std::printf(
      "  server RSS: %.1f MiB before, peak %.1f MiB (goal <= 256 MiB: %s), %.1f MiB %lld s after (goal "
      "within 64 MiB of before: %s)\n",
      mib(before), mib(peak), mib(peak) <= 256 ? "met" : "not met", mib(after),
      static_cast<long long>(settle_time.count()), mib(after) - mib(before) <= 64 ? "met" : "not met");
  normal.print("(a)");
}

void handshake_flood(pid_t pid) {
  std::printf(
      "(b) %d Engine.IO handshakes (GET /socket.io/?EIO=4&transport=polling) from %d keep-alive "
      "connections\n",
      handshake_count, flood_connections);
  const long before = rss_kib(pid);
  std::mutex mu;
  std::map<int, int> answers;
  int failed = 0;
  RssWatch watch(pid);
  NormalClient normal;
  const auto start = Clock::now();
  std::vector<std::thread> floods;
  for (int c = 0; c < flood_connections; ++c) {
    // Each thread makes blocking calls on its own socket, so its io_context is never run. Counts
    // stay local and are merged under the mutex once at the end, which keeps the lock out of the
    // request loop.
    floods.emplace_back([&] {
      std::map<int, int> mine;
      int lost = 0;
      asio::io_context ioc;
      tcp::socket s(ioc);
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/socket.io/?EIO=4&transport=polling",
                                                        11);
      req.set(beast::http::field::host, "127.0.0.1:3000");
      boost::system::error_code ec;
      // 200000 / 4 = 50000 rounds per thread. A lost round is not repeated, so the answers and the
      // failures together add up to handshake_count.
      for (int i = 0; i < handshake_count / flood_connections; ++i) {
        if (!s.is_open()) {
          s.connect(server_endpoint, ec);
          buffer.clear();
        }
        beast::http::response<beast::http::string_body> res;
        if (!ec) beast::http::write(s, req, ec);
        if (!ec) beast::http::read(s, buffer, res, ec);
        if (ec) {
          ++lost;
          s.close(ec);
          // ec outlives the round, and a leftover error would make the next one skip its write and
          // read.
          ec = {};
          continue;
        }
        ++mine[res.result_int()];
        if (!res.keep_alive()) s.close(ec);
      }
      std::lock_guard lock(mu);
      for (const auto& [code, n] : mine) answers[code] += n;
      failed += lost;
    });
  }
  for (auto& t : floods) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before the normal client is stopped, since that join takes time in which the server could
  // already release memory.
  const long right_after = rss_kib(pid);
  normal.finish();
  const long peak = watch.finish();
  std::this_thread::sleep_for(session_expiry);
  const long after = rss_kib(pid);
  std::string codes;
  for (const auto& [code, n] : answers) codes += " " + std::to_string(n) + " x " + std::to_string(code) + ";";
  std::printf("  handshakes in %.1f s:%s %d failed\n", seconds, codes.c_str(), failed);
  std::printf(
      "  server RSS: %.1f MiB before, peak %.1f MiB (goal <= 128 MiB: %s), %.1f MiB right after, %.1f MiB "
      "%lld s after (goal within 64 MiB of before: %s)\n",
      mib(before), mib(peak), mib(peak) <= 128 ? "met" : "not met", mib(right_after), mib(after),
      static_cast<long long>(session_expiry.count()), mib(after) - mib(before) <= 64 ? "met" : "not met");
  normal.print("(b)");
}

std::unique_ptr<testsupport::ServerProcess> start_server(const std::string& database) {
  testsupport::ServerProcess::Options o;
  o.env = testsupport::PgCluster::instance().environment(database);
  // Set after the cluster's environment is assigned, which would otherwise overwrite it. It keeps
  // libpq from reading a password file in the user's home.
  o.env["PGPASSFILE"] = "/nonexistent";
  o.workdir = testsupport::make_temp_dir("quorvel-abuse-bench").string();
  return testsupport::start_serving(o, std::chrono::seconds(600));
}

}  // namespace

int main() {
  // The attacking connections, the server's and the normal client's descriptors.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // With a soft limit of 1024 and a hard limit of 1048576, the soft limit becomes 65536; a lower
  // hard limit caps it. Child processes inherit the limit, so this has to come before the server
  // is started.
  if (rl.rlim_cur < 4 * slow_connections) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  // The insert below needs the drivers table, so a first server runs before it. The measurements
  // use the second one, started with the rows in place.
  start_server(database).reset();  // creates the schema
  cluster.run(
      database,
      "INSERT INTO drivers (id, name, name_short) SELECT d, 'Driver ' || d, 'D' || d FROM generate_series(1, 40) "
      "d;");
  auto server = start_server(database);
  std::printf("server %s with its production settings, pid %d\n", testsupport::server_binary().c_str(),
              static_cast<int>(server->pid()));
  std::this_thread::sleep_for(1s);
  {
    // The normal client's figures without an attack, on this machine at this moment.
    NormalClient quiet;
    std::this_thread::sleep_for(quiet_time);
    quiet.finish();
    quiet.print("no attack");
  }
  slow_body_attack(server->pid());
  handshake_flood(server->pid());
  if (!server->wait_exit(std::chrono::milliseconds(0))) server->kill();
  // The goals are only printed: the exit status is 0 whether they are met or not.
  return 0;
}
