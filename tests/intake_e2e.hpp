#pragma once
// Shared parts of the intake's end-to-end tests: the server binary on a fresh database of
// the test cluster, a keep-alive HTTP client, Socket.IO clients (npm socket.io-client in a
// node process) that report every event they receive, and row reads.

#include <testsupport/files.hpp>
#include <testsupport/pg_cluster.hpp>
#include <testsupport/process.hpp>
#include <testsupport/server_process.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace intake_e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

using testsupport::source_dir;

// What came back for one request. `answered` is false when the server closed the
// connection without an answer.
struct Answer {
  bool answered = false;
  int status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

// One keep-alive connection to 127.0.0.1:3000, opened again after the server closed it.
class HttpClient {
 public:
  Answer post(std::string body, std::optional<std::string> content_type = "application/json",
              const std::string& target = "/api/v2/events") {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "localhost");
    if (content_type) req.set(bhttp::field::content_type, *content_type);
    req.body() = std::move(body);
    req.prepare_payload();
    return send(req);
  }

  Answer get(const std::string& target) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "localhost");
    return send(req);
  }

 private:
  Answer send(const bhttp::request<bhttp::string_body>& req) {
    Answer a;
    beast::error_code ec;
    if (!socket_.is_open()) connect();
    bhttp::write(socket_, req, ec);
    if (!ec) {
      beast::flat_buffer buffer;
      bhttp::response<bhttp::string_body> res;
      bhttp::read(socket_, buffer, res, ec);
      if (!ec) {
        a.answered = true;
        a.status = res.result_int();
        if (auto it = res.find(bhttp::field::content_type); it != res.end()) a.content_type = std::string(it->value());
        a.body = res.body();
        if (!res.keep_alive()) close();
        return a;
      }
    }
    close();
    return a;
  }

  void connect() {
    const auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 3000);
    // "Listening on" is printed just before the bind: give the listener a moment.
    for (int attempt = 0;; ++attempt) {
      beast::error_code ec;
      socket_ = asio::ip::tcp::socket(ioc_);
      socket_.connect(endpoint, ec);
      if (!ec) return;
      if (attempt == 100) throw std::runtime_error("cannot connect to the server: " + ec.message());
      std::this_thread::sleep_for(20ms);
    }
  }

  void close() {
    beast::error_code ec;
    socket_.close(ec);
  }

  asio::io_context ioc_;
  asio::ip::tcp::socket socket_{ioc_};
};

// The server binary on its own fresh database, in a working folder without a .env file; with
// `port`, through whatever listens there (a pooler) rather than straight to the cluster.
class Server {
 public:
  explicit Server(const std::string& database, int port = 0) : workdir_(testsupport::make_temp_dir("quorvel-intake")) {
    auto& pg = testsupport::PgCluster::instance();
    testsupport::ServerProcess::Options o;
    o.workdir = workdir_.string();
    o.env = {{"PGHOST", pg.host()},    {"PGPORT", std::to_string(port ? port : pg.port())},
             {"PGUSER", pg.user()},    {"PGPASSWORD", pg.password()},
             {"PGDATABASE", database}, {"QUORVEL_WORKER_THREADS", "4"}};
    // Port 3000 is fixed, and other test runs on this machine may hold it for a while.
    process_ = testsupport::start_serving(o, 300s);
  }
  ~Server() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }

  testsupport::ServerProcess& process() { return *process_; }
  std::string stderr_text() const { return process_->stderr_text(); }
  std::string stderr_lines(std::size_t lines) const { return process_->stderr_lines(lines); }

 private:
  std::filesystem::path workdir_;
  std::unique_ptr<testsupport::ServerProcess> process_;
};

// One event as a Socket.IO client received it; `data` is the payload as compact JSON.
struct Received {
  int client = 0;
  std::string event;
  std::string data;
  friend bool operator==(const Received&, const Received&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Received& r) {
  return os << "{" << r.client << " " << r.event << " " << r.data << "}";
}

// Socket.IO clients in one node process (tests/intake_listener.js).
class Listener {
 public:
  explicit Listener(int clients, const std::string& mode = "lines") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    testsupport::SpawnOptions o;
    o.argv = {"/usr/bin/node", source_dir() + "/tests/intake_listener.js", "http://127.0.0.1:3000",
              std::to_string(clients), mode};
    o.env = testsupport::current_environment();
    o.stdin_fd = in[0];
    o.stdout_fd = out[1];
    pid_ = testsupport::spawn(o);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return ready_ || closed_; }) || !ready_)
      throw std::runtime_error("the Socket.IO clients did not connect: " + errors_);
  }

  ~Listener() {
    finish();
    if (reader_.joinable()) reader_.join();
  }

  // Waits until `n` events have come in beyond those taken before (or 5 s passed) and
  // takes every event received so far.
  std::vector<Received> take(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return events_.size() >= n || closed_; });
    std::vector<Received> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }

  // The events of one client, in arrival order, taken from a list.
  static std::vector<Received> of_client(const std::vector<Received>& all, int client) {
    std::vector<Received> out;
    for (const auto& r : all)
      if (r.client == client) out.push_back(r);
    return out;
  }

  // Ends the clients; in "count" mode returns the per-client event counts.
  std::vector<long> finish() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
      if (reader_.joinable()) reader_.join();
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::lock_guard lock(mu_);
    return counts_;
  }

  std::string errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  void read_lines(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
        handle(buffer.substr(start, nl - start));
      buffer.erase(0, start);
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void handle(const std::string& line) {
    boost::json::value v = boost::json::parse(line);
    const auto& o = v.as_object();
    std::lock_guard lock(mu_);
    if (o.contains("ready")) {
      ready_ = true;
    } else if (o.contains("counts")) {
      for (const auto& c : o.at("counts").as_array()) counts_.push_back(static_cast<long>(c.as_int64()));
    } else if (o.contains("event")) {
      events_.push_back({static_cast<int>(o.at("client").as_int64()), std::string(o.at("event").as_string()),
                         boost::json::serialize(o.at("data"))});
    } else {
      errors_ += line + "\n";
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool closed_ = false;
  std::deque<Received> events_;
  std::vector<long> counts_;
  std::string errors_;
};

// Rows of a query as text, columns joined by "|", NULL as "NULL".
inline std::vector<std::string> rows(const std::string& database, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : testsupport::PgCluster::instance().run(database, sql)) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += "|";
      line += row[i] ? *row[i] : "NULL";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Request bodies and the payloads they should produce.

inline std::string num(std::int64_t v) { return std::to_string(v); }

inline std::string envelope(std::int64_t time, const std::string& tag, const std::string& data) {
  return R"({"time":)" + num(time) + R"(,"event_type":")" + tag + R"(","event_data":)" + data + "}";
}

inline const std::string ann =
    R"({"id":7,"name":"Ann","name_short":"ANN","start_no":7,"start_no_color_background":"#fff",)"
    R"("start_no_color_text":"#000","start_no_color_border":"#f00","start_no_text_style":"normal"})";
inline const std::string bob = R"({"id":9,"name":"Bob"})";
inline const std::string car_a = R"({"id":3,"name":"Car A","scale":"1:32","speed":100,"brakes":50,"fuel":90})";
inline const std::string car_b = R"({"id":4,"name":"Car B"})";

// Sector numbers with their times, in the order they are posted.
using Sectors = std::vector<std::pair<int, std::int32_t>>;

inline std::string lap(int number, const std::string& driver, const std::string& car, std::int32_t laptime,
                       const Sectors& sectors = {}) {
  std::string out = R"({"controller_id":"1","lap":)" + num(number) + R"(,"laptime":"x","laptime_raw":)" + num(laptime);
  for (auto [k, v] : sectors) out += R"(,"sector_)" + num(k) + R"(_raw":)" + num(v);
  return out + R"(,"driver_data":)" + driver + R"(,"car_data":)" + car + "}";
}

inline std::string lap_body(int number, const std::string& driver, const std::string& car, std::int32_t laptime,
                            const Sectors& sectors = {}) {
  return envelope(1, "ui.lap_update", lap(number, driver, car, laptime, sectors));
}

// Makes track 1 ("Ring") the active one and opens a race `event` on it.
inline void open_race(HttpClient& client, std::int64_t event) {
  ASSERT_EQ(client.post(envelope(1, "util.set_active_track", R"({"id":1,"name":"Ring"})")).status, 200);
  ASSERT_EQ(client
                .post(envelope(2, "event.start",
                               R"({"type":"race","track":{"id":1,"name":"Ring"},"event_id":)" + num(event) + "}"))
                .status,
            200);
}

// Expected payloads, in the entities' column order.
inline std::string lap_row(std::int64_t event, int number, int driver, const std::string& sectors, std::int32_t total) {
  return R"({"event_id":)" + num(event) + R"(,"lap":)" + num(number) + R"(,"driver_id":)" + num(driver) +
         R"(,"sector_times":)" + sectors + R"(,"total_time":)" + num(total) + "}";
}
inline std::string track_best(int track, int sector, std::int64_t event, int number, int driver, std::int32_t time) {
  return R"({"track":)" + num(track) + R"(,"sector":)" + num(sector) + R"(,"event":)" + num(event) + R"(,"lap":)" +
         num(number) + R"(,"driver":)" + num(driver) + R"(,"time":)" + num(time) + "}";
}
inline std::string event_best(std::int64_t event, int sector, int number, int driver, std::int32_t time) {
  return R"({"event":)" + num(event) + R"(,"sector":)" + num(sector) + R"(,"lap":)" + num(number) + R"(,"driver":)" +
         num(driver) + R"(,"time":)" + num(time) + "}";
}
inline std::string driver_best(int track, int sector, int driver, std::int64_t event, int number, std::int32_t time) {
  return R"({"track":)" + num(track) + R"(,"sector":)" + num(sector) + R"(,"driver":)" + num(driver) + R"(,"event":)" +
         num(event) + R"(,"lap":)" + num(number) + R"(,"time":)" + num(time) + "}";
}
inline std::string event_row(std::int64_t id, const std::string& alias, const std::string& type, int track,
                             const std::string& season) {
  return R"({"id":)" + num(id) + R"(,"alias":")" + alias + R"(","type":")" + type + R"(","track_id":)" + num(track) +
         R"(,"driver_ids":null,"season_id":)" + season + "}";
}
inline std::string state(std::int64_t time, const std::string& s) {
  return R"({"time":)" + num(time) + R"(,"state":")" + s + R"("})";
}
inline const std::string ann_row =
    R"({"id":7,"name":"Ann","name_short":"ANN","picture":null,"start_no":7,"start_no_color_background":"#fff",)"
    R"("start_no_color_text":"#000","start_no_color_border":"#f00","start_no_text_style":"Normal"})";
inline const std::string bob_row =
    R"({"id":9,"name":"Bob","name_short":null,"picture":null,"start_no":null,"start_no_color_background":null,)"
    R"("start_no_color_text":null,"start_no_color_border":null,"start_no_text_style":null})";

}  // namespace intake_e2e
