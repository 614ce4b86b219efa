// Load client for the Socket.IO benchmark. Opens N WebSocket clients that speak the minimal
// Engine.IO / Socket.IO handshake (open packet, "40", pong on ping), then posts broadcasts
// to the server's POST /emit from four connections, each carrying its sequence number. A
// broadcast is posted only when every client has received the one `window` places before
// it, so that no client's queue on the server can overflow. Prints one line:
//   msgs_per_s=... p50_us=... p99_us=... max_us=... rss_base_kib=... rss_joined_kib=...
//   rss_after_kib=... errors=... disorder=... client_cpu_s=... server_cpu_s=... seconds=...
// Usage: socketio_load <port> <server pid> [clients] [broadcasts] [window] [threads]

#include "proc.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;
using bench::process_cpu_seconds;
using bench::rss_kib;

namespace {

// Posting and receipt are both stamped here from one steady clock in one process, so their
// difference is a true latency that changes to the wall clock can't bend.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// State shared by the posters, the shard threads and main. A poster stamps sent_at, clients count
// receipts in got, and the receipt that fills a count advances complete, which releases posters
// held back in wait_until. Both vectors are indexed by sequence number and get their full size at
// construction, since atomics can't be moved and the vectors so can't grow later.
struct Run {
  Run(int clients, int total, int warmup)
      : clients(clients), total(total), warmup(warmup), sent_at(total), got(total) {}

  const int clients;
  const int total;   // warm-up + measured broadcasts
  const int warmup;  // the first ones, not measured
  std::vector<std::atomic<std::int64_t>> sent_at;
  std::vector<std::atomic<int>> got;
  std::atomic<int> joined{0};
  std::atomic<int> errors{0};
  std::atomic<int> disorder{0};
  std::atomic<std::int64_t> last_ns{0};

  // The highest sequence number every client has received.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; -1 until a first broadcast has reached every client.
  int complete = -1;

  void completed(int seq) {
    {
      std::lock_guard lk(mu);
      // Broadcasts can be completed out of order by different shard threads, so the maximum keeps
      // a late lower number from moving the mark back.
      complete = std::max(complete, seq);
    }
    cv.notify_all();
  }
  void failed() {
    ++errors;
    cv.notify_all();
  }
};

// One io_context run by one thread, with the clients assigned to it. Only that thread appends to
// latencies_us, and main reads it after joining the thread, so it needs no lock.
struct Shard {
  asio::io_context ioc{1};
  std::vector<std::uint32_t> latencies_us;
};

// One Socket.IO client. Its handlers all run on its shard's single thread, so its plain fields
// need no lock. Each pending operation holds a shared_ptr to it, which is what keeps it alive; it
// must therefore be owned by a shared_ptr before start is called.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Shard& shard, Run& run, tcp::endpoint ep) : shard_(shard), run_(run), ep_(ep), ws_(shard.ioc) {}

  void start() {
    ws_.next_layer().async_connect(ep_, [self = shared_from_this()](error_code ec) {
      if (ec) return self->fail();
      self->ws_.async_handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket", [self](error_code ec) {
        if (ec) return self->fail();
        self->read();
      });
    });
  }

 private:
  void fail() {
    // A read and a write can both fail on one broken connection; the flag makes the client count
    // as one error.
    if (!failed_) {
      failed_ = true;
      run_.failed();
    }
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->on_message();
      // The whole message must be consumed before the next read, which appends to the buffer;
      // otherwise on_message would see old and new text joined.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void send(std::string_view text) {
    // A WebSocket stream allows one async_write at a time. What arrives meanwhile is kept only as
    // a count and goes out later as "3", so only pongs may be sent while a write is running. The
    // text isn't copied either: callers must pass storage that outlives the write, as the literals
    // here do.
    if (writing_) {
      ++pending_pongs_;
      return;
    }
    writing_ = true;
    ws_.async_write(asio::buffer(text.data(), text.size()), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->fail();
      if (self->pending_pongs_ > 0) {
        --self->pending_pongs_;
        self->send("3");
      }
    });
  }

  void on_message() {
    const auto d = buffer_.cdata();
    const std::string_view m(static_cast<const char*>(d.data()), d.size());
    if (m == "2") return send("3");
    if (m.starts_with("0{")) return send("40");  // open packet: join "/"
    if (m.starts_with("40")) {
      ++run_.joined;
      return;
    }
    if (!m.starts_with("42[")) return;
    const auto at = m.find("\"seq\":");
    if (at == std::string_view::npos) return;
    const int seq = std::atoi(m.data() + at + 6);
    // The number indexes sent_at and got, so one outside the run is dropped first.
    if (seq < 0 || seq >= run_.total) return;
    const std::int64_t t = now_ns();
    // Broadcasts posted at the same time may arrive in either order; count how often.
    if (seq < expected_) ++run_.disorder;
    // With 5 received before 4, expected_ becomes 6; 4 is then below it and counts as disorder,
    // and expected_ stays 6.
    expected_ = std::max(expected_, seq + 1);
    if (seq >= run_.warmup) {
      shard_.latencies_us.push_back(static_cast<std::uint32_t>((t - run_.sent_at[seq].load()) / 1000));
      // An atomic maximum across shard threads: a failed exchange reloads last, and the loop ends
      // once the stored time is t or later.
      std::int64_t last = run_.last_ns.load();
      while (last < t && !run_.last_ns.compare_exchange_weak(last, t)) {
      }
    }
    // The increment that reaches the number of clients is the one that reports the broadcast
    // complete, so no other thread has to scan the counts.
    if (++run_.got[seq] == run_.clients) run_.completed(seq);
  }

  Shard& shard_;
  Run& run_;
  tcp::endpoint ep_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  int expected_ = 0;
  int pending_pongs_ = 0;
  bool writing_ = false;
  bool failed_ = false;
};

std::string payload(int seq) {
  std::string p = "{\"seq\":" + std::to_string(seq) +
                  ",\"event_id\":1767225600000,\"lap\":12,\"driver_id\":7,\"sector_times\":[10234,11456,9876],"
                  "\"total_time\":31566,\"driver\":{\"name\":\"Bench Driver\",\"name_short\":\"BDR\",\"start_no\":42},"
                  "\"pad\":\"";
  // Pads to 290 characters before the closing two, so every body is 292 bytes however many digits
  // seq has.
  p.append(p.size() < 290 ? 290 - p.size() : 0, 'x');
  p.append("\"}");
  return p;
}

// Returns true once complete has reached seq, and false on a timeout or as soon as any client has
// failed. A negative seq from the start of the run passes at once, because complete starts at -1.
bool wait_until(Run& run, int seq, std::chrono::seconds limit) {
  std::unique_lock lk(run.mu);
  return run.cv.wait_for(lk, limit, [&] { return run.complete >= seq || run.errors > 0; }) && run.errors == 0;
}

// User plus system time of this whole process, all threads included; callers use the difference of
// two readings.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <server pid> [clients] [broadcasts] [window] [threads]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int clients = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int broadcasts = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int window = argc > 5 ? std::atoi(argv[5]) : 16;
  const int threads = argc > 6 ? std::atoi(argv[6]) : 4;
  const int posters = 4;
  const int warmup = 100;

  // Each client holds a socket, so the soft descriptor limit is raised to the hard one.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }

  Run run(clients, warmup + broadcasts, warmup);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::unique_ptr<Shard>> shards;
  for (int i = 0; i < threads; ++i) shards.push_back(std::make_unique<Shard>());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> workers;
  for (auto& s : shards) {
    // Without a guard, run() would return at once, as no client has been posted yet.
    guards.push_back(asio::make_work_guard(s->ioc));
    workers.emplace_back([&ioc = s->ioc] { ioc.run(); });
  }

  const long rss_base = rss_kib(pid);
  // Connect in batches so that no listen backlog overflows.
  for (int i = 0; i < clients; ++i) {
    Shard& s = *shards[static_cast<std::size_t>(i % threads)];
    // Posted so that the client is created and started on its shard's thread, like all its later
    // handlers.
    asio::post(s.ioc, [&s, &run, ep] { std::make_shared<Client>(s, run, ep)->start(); });
    // With 250 clients the waits come after 100, 200 and 250, each until all clients so far have
    // joined, one has failed or 20 s have passed.
    if ((i + 1) % 100 == 0 || i + 1 == clients) {
      const auto give_up = Clock::now() + std::chrono::seconds(20);
      while (run.joined < i + 1 && run.errors == 0 && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  if (run.joined != clients) {
    std::fprintf(stderr, "only %d of %d clients joined (%d errors)\n", run.joined.load(), clients, run.errors.load());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss_joined = rss_kib(pid);

  // Several connections post at once, as several intake requests may; the window still
  // bounds how many broadcasts are on their way to the clients.
  const double cpu_before = cpu_seconds();
  const double server_cpu_before = process_cpu_seconds(pid);
  std::atomic<int> next_seq{0};
  std::atomic<bool> driver_failed{false};
  std::vector<std::thread> drivers;
  for (int d = 0; d < posters; ++d) {
    drivers.emplace_back([&] {
      try {
        asio::io_context ioc;
        tcp::socket http(ioc);
        http.connect(ep);
        http.set_option(tcp::no_delay(true));
        // Kept across responses, since a read may leave bytes in it that belong to the next one.
        beast::flat_buffer hbuf;
        // The shared counter gives each sequence number to exactly one poster.
        for (int seq = next_seq++; seq < run.total && !driver_failed; seq = next_seq++) {
          // With a window of 16, broadcasts 0 to 15 go out without waiting (15 - 16 = -1), and 16
          // waits for 0 to be complete.
          if (!wait_until(run, seq - window, std::chrono::seconds(30))) {
            std::fprintf(stderr, "stalled before broadcast %d (%d errors)\n", seq, run.errors.load());
            driver_failed = true;
            return;
          }
          beast::http::request<beast::http::string_body> req{beast::http::verb::post, "/emit", 11};
          req.set(beast::http::field::host, "127.0.0.1");
          req.set(beast::http::field::content_type, "application/json");
          req.body() = payload(seq);
          req.prepare_payload();
          // Stamped before the write, because clients may receive the broadcast before the
          // response to this post arrives.
          run.sent_at[seq] = now_ns();
          beast::http::write(http, req);
          beast::http::response<beast::http::string_body> res;
          beast::http::read(http, hbuf, res);
          if (res.result_int() != 200) {
            std::fprintf(stderr, "broadcast %d answered %d\n", seq, res.result_int());
            driver_failed = true;
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "poster: %s\n", e.what());
        driver_failed = true;
      }
    });
  }
  for (auto& d : drivers) d.join();
  if (driver_failed) return 1;
  if (!wait_until(run, run.total - 1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "not every client got every broadcast (%d errors)\n", run.errors.load());
    return 1;
  }
  const double client_cpu = cpu_seconds() - cpu_before;
  const double server_cpu = process_cpu_seconds(pid) - server_cpu_before;
  const long rss_after = rss_kib(pid);

  for (auto& g : guards) g.reset();
  // Every client always has a read pending, so releasing the guards alone would not end run();
  // stop() does.
  for (auto& s : shards) s->ioc.stop();
  for (auto& w : workers) w.join();

  std::vector<std::uint32_t> lat;
  for (auto& s : shards) lat.insert(lat.end(), s->latencies_us.begin(), s->latencies_us.end());
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    // For 1,000,000 latencies, 0.99 picks index 990000; the clamp keeps the index in range even
    // for p = 1.
    return lat.empty() ? 0u : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))];
  };
  // From the posting of the first measured broadcast to the last measured receipt. 1000 clients
  // and 1000 broadcasts in 4 s would give 250000 messages per second.
  const double seconds = static_cast<double>(run.last_ns - run.sent_at[warmup]) / 1e9;
  const double delivered = static_cast<double>(clients) * broadcasts;
  std::printf(
      "msgs_per_s=%.0f p50_us=%u p99_us=%u max_us=%u rss_base_kib=%ld rss_joined_kib=%ld rss_after_kib=%ld "
      "errors=%d disorder=%d client_cpu_s=%.2f server_cpu_s=%.2f seconds=%.3f\n",
      delivered / seconds, pct(0.50), pct(0.99), lat.empty() ? 0u : lat.back(), rss_base, rss_joined, rss_after,
      run.errors.load(), run.disorder.load(), client_cpu, server_cpu, seconds);
  return run.errors == 0 ? 0 : 1;
}
