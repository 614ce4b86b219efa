#pragma once
// A Socket.IO server on an ephemeral port (the HTTP server with the Socket.IO layer on its
// fallback), and blocking HTTP / WebSocket clients whose reads give up after a few seconds
// instead of hanging the test.

#include "http/runtime.hpp"
#include "http/server.hpp"
#include "socketio/socketio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace sio_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Heartbeats slow enough to stay out of a test's way, unless it shortens them.
inline socketio::Settings test_settings() {
  socketio::Settings s;
  s.ping_interval = 2000ms;
  s.ping_timeout = 1000ms;
  s.connect_timeout = 5s;
  return s;
}

inline socketio::Settings heartbeat(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  socketio::Settings s = test_settings();
  s.ping_interval = interval;
  s.ping_timeout = timeout;
  return s;
}

inline socketio::Settings fast_heartbeat() { return heartbeat(300ms, 300ms); }

class TestServer {
 public:
  // On the server's runtime: one io_context per thread, connections spread over them.
  explicit TestServer(socketio::Settings settings = test_settings(), unsigned threads = 4, http::Options options = {})
      : runtime_(threads), io_(runtime_.main().get_executor(), settings), server_(runtime_, router(), options) {
    if (auto ec = server_.bind("127.0.0.1:0")) throw std::runtime_error(ec.message());
    port = server_.local_endpoint().port();
    asio::co_spawn(runtime_.main(), server_.serve(), [](std::exception_ptr, boost::system::error_code) {});
    runner_ = std::thread([this] { runtime_.run(); });
  }
  ~TestServer() {
    io_.close();
    runtime_.stop();
    runner_.join();
  }

  socketio::SocketIo& io() { return io_; }

  boost::system::error_code emit(std::string name, std::string json) {
    return run(io_.emit(std::move(name), std::move(json)));
  }

  // Runs a coroutine on the server's io_context and waits for its result.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime_.main(), std::move(a), asio::use_future).get();
  }

  // Waits until `n` clients are in "/" (false after the timeout).
  bool wait_clients(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (io_.client_count() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  unsigned short port = 0;

 private:
  http::Router router() {
    http::Router r;
    r.route(http::verb::get, "/ping",
            [](http::Context&) -> asio::awaitable<http::Outcome> { co_return http::text(http::status::ok, "pong"); });
    r.fallback(io_.layer(http::default_fallback()));
    return r;
  }

  http::Runtime runtime_;
  socketio::SocketIo io_;
  http::Server server_;
  std::thread runner_;
};

inline void set_read_timeout(tcp::socket& s, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

using Response = beast::http::response<beast::http::string_body>;

// One keep-alive HTTP connection.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_timeout(socket_, 5s);
  }

  Response request(beast::http::verb method, const std::string& target, std::string body = {},
                   std::string content_type = "text/plain;charset=UTF-8") {
    beast::http::request<beast::http::string_body> req{method, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    if (method == beast::http::verb::post) {
      req.set(beast::http::field::content_type, content_type);
      req.body() = std::move(body);
      req.prepare_payload();
    }
    beast::http::write(socket_, req);
    beast::http::response_parser<beast::http::string_body> p;
    p.body_limit(boost::none);
    beast::http::read(socket_, buffer_, p);
    return p.release();
  }
  Response get(const std::string& target) { return request(beast::http::verb::get, target); }
  Response post(const std::string& target, std::string body) {
    return request(beast::http::verb::post, target, std::move(body));
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A TCP connection that sends exactly the bytes a test gives it.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_timeout(socket_, 5s);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // An HTTP answer (a 101 has no body; what follows it stays for read_bytes).
  Response read_response() {
    beast::http::response_parser<beast::http::string_body> p;
    beast::http::read(socket_, buffer_, p);
    return p.release();
  }
  // The next `n` bytes; fewer when the connection ends or the read times out.
  std::string read_bytes(std::size_t n) {
    boost::system::error_code ec;
    if (buffer_.size() < n) asio::read(socket_, buffer_, asio::transfer_exactly(n - buffer_.size()), ec);
    std::string out = beast::buffers_to_string(buffer_.data()).substr(0, n);
    buffer_.consume(out.size());
    return out;
  }
  // True when the server ends the connection (EOF or reset) before the read timeout.
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A WebSocket upgrade request for `target`, with the key of RFC 6455's example; `extra`
// replaces the key and version lines when given.
inline std::string upgrade_request(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
         (extra.empty() ? "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" : extra) +
         "\r\n";
}

// Waits until the server holds `n` sessions (false after the timeout).
inline bool wait_sessions(socketio::SocketIo& io, std::size_t n, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (io.session_count() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// "/socket.io/?EIO=4&transport=polling" plus an optional sid.
inline std::string polling_target(const std::string& sid = {}) {
  return "/socket.io/?EIO=4&transport=polling" + (sid.empty() ? std::string{} : "&sid=" + sid);
}

// The sid of an open packet.
inline std::string sid_of(const std::string& open) {
  std::smatch m;
  if (!std::regex_search(open, m, std::regex("^0\\{\"sid\":\"([A-Za-z0-9_-]{22})\""))) {
    throw std::runtime_error("not an open packet: " + open);
  }
  return m[1];
}

class WsClient {
 public:
  struct Read {
    std::optional<std::string> text;  // the message, or nothing when the connection ended
    bool binary = false;
    boost::system::error_code error;
  };

  // Opens a WebSocket; `rcvbuf` > 0 shrinks the socket's receive buffer (a slow reader).
  explicit WsClient(unsigned short port, const std::string& target = "/socket.io/?EIO=4&transport=websocket",
                    int rcvbuf = 0)
      : ws_(ioc_) {
    auto& s = ws_.next_layer();
    s.open(tcp::v4());
    if (rcvbuf > 0) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_timeout(s, 5s);
    ws_.handshake(response, "127.0.0.1", target, handshake_error);
  }

  bool is_open() const { return !handshake_error; }

  Read try_read() {
    Read r;
    buffer_.consume(buffer_.size());
    ws_.read(buffer_, r.error);
    if (!r.error) {
      r.text = beast::buffers_to_string(buffer_.data());
      r.binary = ws_.got_binary();
    }
    return r;
  }
  std::string read() {
    Read r = try_read();
    if (!r.text) throw std::runtime_error("read failed: " + r.error.message());
    return *r.text;
  }
  // Reads until a message other than a ping arrives, answering pings.
  std::string read_skipping_pings() {
    for (;;) {
      std::string m = read();
      if (m != "2") return m;
      send("3");
    }
  }
  void send(std::string_view text) {
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()));
  }
  void send_binary(std::string_view bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()));
  }
  // Reads the open packet and joins "/"; returns the sid.
  std::string open_and_join() {
    const std::string sid = sid_of(read());
    send("40");
    const std::string connected = read_skipping_pings();
    if (connected.rfind("40{\"sid\":", 0) != 0) throw std::runtime_error("not joined: " + connected);
    return sid;
  }
  // True when the server ends the connection (close frame, EOF or reset) before a timeout.
  bool closed_by_server() {
    for (;;) {
      Read r = try_read();
      if (r.text) continue;  // packets still in flight
      return r.error != asio::error::would_block && r.error != asio::error::try_again;
    }
  }
  tcp::socket& socket() { return ws_.next_layer(); }
  websocket::stream<tcp::socket>& stream() { return ws_; }

  websocket::response_type response;
  boost::system::error_code handshake_error;

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace sio_test
