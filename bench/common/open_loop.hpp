#pragma once
// An open-loop HTTP load generator: requests due at Poisson arrival times at a fixed offered
// rate, sent over a fixed set of keep-alive connections, each request's latency counted from
// the time it was due. A request due while every connection is busy waits for the next free
// one, and its wait counts, so a server that falls behind shows its queue in the latencies
// rather than slowing the arrivals down (as a closed loop does).
//
// The generator runs several threads, each with its own event loop, its share of the
// connections and of the rate (the sum of independent Poisson streams is one of the whole
// rate), and its own fixed seeds for the arrival times and the requests, so that every
// server is offered the same sequence.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace open_loop_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A response body that is only counted: the answers were checked before they are measured.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

}  // namespace open_loop_detail

struct OpenLoopOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3000;
  int connections = 256;
  int threads = 4;
  double rate = 1000;    // requests due per second
  double seconds = 2;    // the window in which requests fall due
  double drain = 2;      // how long answers to requests due in the window are awaited after it
  unsigned seed = 1;     // thread t draws its requests with seed + t
};

struct OpenLoopResult {
  std::size_t due = 0;       // requests due in the window
  std::size_t answered = 0;  // of those, answered within the window
  std::size_t failed = 0;    // answered with a status other than 200
  std::size_t errors = 0;    // lost with their connection (refused, reset, closed)
  double seconds = 0;        // the window's length
  double p99_ms = 0;         // from due to answered; a request never answered counts as infinitely late
  double lag_p99_ms = 0;     // from due to sent, of the requests a free connection took at once: the generator's own lateness

  double achieved() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
  // Answers within the window over the requests due in it.
  double kept_up() const { return due ? static_cast<double>(answered) / static_cast<double>(due) : 0; }
};

namespace open_loop_detail {

constexpr double never = std::numeric_limits<double>::infinity();

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p99(std::vector<double>& v) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// One generator thread: its connections, the requests waiting for one, its arrivals.
class Worker {
 public:
  struct Due {
    Clock::time_point at;
    std::size_t request = 0;  // index into the request texts
    std::size_t slot = 0;     // index into latencies_
  };

  Worker(const OpenLoopOptions& o, int connections, double rate, unsigned seed, const std::vector<std::string>& texts,
         const std::function<std::size_t(std::mt19937&)>& pick)
      : options_(o), texts_(texts), pick_(pick), paths_(seed), arrivals_(seed ^ 0x9e3779b9u), gap_(rate) {
    const asio::ip::tcp::endpoint to(asio::ip::make_address(o.host), o.port);
    for (int i = 0; i < connections; ++i) {
      auto c = std::make_unique<Connection>(*this, ioc_, to);
      boost::system::error_code ec;
      c->socket.connect(to, ec);
      if (ec) {
        ++errors_;
        continue;
      }
      c->socket.set_option(asio::ip::tcp::no_delay(true));
      idle_.push_back(c.get());
      connections_.push_back(std::move(c));
    }
  }

  // Runs from `start`: requests fall due until `end`; answers are awaited until the drain
  // time after it.
  void run(Clock::time_point start, Clock::time_point end) {
    end_ = end;
    drain_.expires_at(end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.drain)));
    drain_.async_wait([this](boost::system::error_code ec) {
      if (!ec) ioc_.stop();
    });
    next_ = start + next_gap();
    arrive();
    ioc_.run();
  }

  std::vector<double>& latencies() { return latencies_; }
  std::vector<double>& lags() { return lags_; }
  std::size_t answered() const { return answered_; }
  std::size_t failed() const { return failed_; }
  std::size_t errors() const { return errors_; }

 private:
  struct Connection {
    Connection(Worker& w, asio::io_context& ioc, asio::ip::tcp::endpoint to) : worker(w), socket(ioc), peer(to) {}
    Worker& worker;
    asio::ip::tcp::socket socket;
    asio::ip::tcp::endpoint peer;
    beast::flat_buffer buffer;
    std::optional<bhttp::response_parser<DiscardBody>> parser;
    Due current;
  };

  Clock::duration next_gap() {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap_(arrivals_)));
  }

  // Makes every request due by now, then waits for the next.
  void arrive() {
    const auto now = Clock::now();
    while (next_ <= now && next_ < end_) {
      const Due due{next_, pick_(paths_), latencies_.size()};
      latencies_.push_back(never);
      if (!idle_.empty()) {
        lags_.push_back(ms(now - due.at));
        Connection* c = idle_.back();
        idle_.pop_back();
        send(*c, due);
      } else {
        waiting_.push_back(due);
      }
      next_ += next_gap();
    }
    if (next_ >= end_) {
      arrivals_done_ = true;
      finish_if_done();
      return;
    }
    timer_.expires_at(next_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) arrive();
    });
  }

  void send(Connection& c, const Due& due) {
    c.current = due;
    ++in_flight_;
    const std::string& text = texts_[due.request];
    asio::async_write(c.socket, asio::buffer(text), [this, &c](boost::system::error_code ec, std::size_t) {
      if (ec) return lost(c);
      c.parser.emplace();
      c.parser->body_limit(boost::none);
      bhttp::async_read(c.socket, c.buffer, *c.parser, [this, &c](boost::system::error_code read_ec, std::size_t) {
        if (read_ec) return lost(c);
        answered(c);
      });
    });
  }

  void answered(Connection& c) {
    const auto now = Clock::now();
    --in_flight_;
    latencies_[c.current.slot] = ms(now - c.current.at);
    if (now <= end_) ++answered_;
    if (c.parser->get().result_int() != 200) ++failed_;
    if (!c.parser->get().keep_alive()) return reconnect(c);
    next_for(c);
  }

  // The connection failed under its request: the request is lost (its latency stays
  // infinite), and the connection is made again for the requests still to come.
  void lost(Connection& c) {
    --in_flight_;
    ++errors_;
    reconnect(c);
  }

  void reconnect(Connection& c) {
    boost::system::error_code ignored;
    c.socket.close(ignored);
    c.buffer.clear();
    ++in_flight_;  // the connection is busy until it is made again
    c.socket.async_connect(c.peer, [this, &c](boost::system::error_code ec) {
      --in_flight_;
      if (ec) {
        ++errors_;
        finish_if_done();
        return;
      }
      c.socket.set_option(asio::ip::tcp::no_delay(true));
      next_for(c);
    });
  }

  // Gives a free connection the oldest waiting request, or puts it back among the idle.
  void next_for(Connection& c) {
    if (!waiting_.empty()) {
      const Due due = waiting_.front();
      waiting_.pop_front();
      send(c, due);
      return;
    }
    idle_.push_back(&c);
    finish_if_done();
  }

  void finish_if_done() {
    if (arrivals_done_ && in_flight_ == 0 && waiting_.empty()) drain_.cancel();
  }

  const OpenLoopOptions& options_;
  const std::vector<std::string>& texts_;
  const std::function<std::size_t(std::mt19937&)>& pick_;
  asio::io_context ioc_{1};
  asio::steady_timer timer_{ioc_}, drain_{ioc_};
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> idle_;
  std::deque<Due> waiting_;
  std::mt19937 paths_;
  std::mt19937_64 arrivals_;
  std::exponential_distribution<double> gap_;
  Clock::time_point next_, end_;
  bool arrivals_done_ = false;
  std::size_t in_flight_ = 0, answered_ = 0, failed_ = 0, errors_ = 0;
  std::vector<double> latencies_, lags_;
};

}  // namespace open_loop_detail

// GET requests for the paths `pick` draws (an index into `paths`, drawn with the thread's
// own generator), due at Poisson times at `options.rate` for `options.seconds`. The
// connections are made before the window opens.
inline OpenLoopResult open_loop(const OpenLoopOptions& options, const std::vector<std::string>& paths,
                                const std::function<std::size_t(std::mt19937&)>& pick) {
  using namespace open_loop_detail;
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  const std::string host = options.host + ":" + std::to_string(options.port);
  for (const std::string& p : paths) texts.push_back("GET " + p + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");

  const int threads = std::max(1, options.threads);
  std::vector<std::unique_ptr<Worker>> workers(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      const int share = options.connections / threads + (t < options.connections % threads ? 1 : 0);
      workers[static_cast<std::size_t>(t)] = std::make_unique<Worker>(
          options, share, options.rate / threads, options.seed + static_cast<unsigned>(t), texts, pick);
      ++ready;
      while (!go) std::this_thread::yield();
      workers[static_cast<std::size_t>(t)]->run(start, end);
    });
  while (ready < threads) std::this_thread::yield();
  start = Clock::now() + std::chrono::milliseconds(5);
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  go = true;
  for (auto& r : running) r.join();

  OpenLoopResult result;
  result.seconds = options.seconds;
  std::vector<double> latencies, lags;
  for (auto& w : workers) {
    latencies.insert(latencies.end(), w->latencies().begin(), w->latencies().end());
    lags.insert(lags.end(), w->lags().begin(), w->lags().end());
    result.answered += w->answered();
    result.failed += w->failed();
    result.errors += w->errors();
  }
  result.due = latencies.size();
  result.p99_ms = p99(latencies);
  result.lag_p99_ms = p99(lags);
  return result;
}

}  // namespace bench
