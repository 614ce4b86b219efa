#include "http/server.hpp"

#include "report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include <malloc.h>

namespace http {

namespace {

using parser_type = beast::http::request_parser<beast::http::string_body>;
using asio::use_awaitable;

constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 4 * default_body_limit;
// Bytes asked of the socket per read, as Beast's own reads do.
constexpr std::size_t read_chunk = 65536;
// A connection's read buffer keeps at most this much capacity from one request to the next.
constexpr std::size_t kept_buffer = 4096;

constexpr std::string_view busy_text = "too many request bodies in progress";

// What all connections together hold in request bodies (Options::body_budget).
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  bool take(std::uint64_t n) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  // Returns what is still held by all.
  std::uint64_t give(std::uint64_t n) { return held_.fetch_sub(n, std::memory_order_relaxed) - n; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// Once bodies have grown past glibc's mmap threshold, the threshold rises with them and
// later bodies come from the middle of the heap, which free() does not give back to the
// system: the peak of a burst of bodies would stay resident. So the heap is trimmed after
// 16 MiB of large bodies were freed, and when the last body in progress is freed.
constexpr std::uint64_t large_body = 256 * 1024;
constexpr std::uint64_t trim_after = 16 * 1024 * 1024;
std::atomic<std::uint64_t> freed_since_trim{0};

void note_freed(std::uint64_t bytes, bool none_left) {
  std::uint64_t pending = freed_since_trim.load(std::memory_order_relaxed);
  if (bytes >= large_body) pending = freed_since_trim.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (pending == 0 || (pending < trim_after && !none_left)) return;
  if (freed_since_trim.exchange(0, std::memory_order_relaxed) == 0) return;  // another thread trims
  ::malloc_trim(0);
}

// One request's share of the body budget, given back when the request ends: it is declared
// before the request's parser, so its body has been freed by then.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget) : budget_(budget) {}
  ~BodyHold() {
    if (held_) note_freed(held_, budget_.give(held_) == 0);
  }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // Raises the share to `total` bytes; false when the budget has no room for that.
  bool raise_to(std::uint64_t total) {
    if (total <= held_) return true;
    if (!budget_.take(total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  std::uint64_t held_ = 0;
};

struct Shared {
  Shared(Router r, Options o) : router(std::move(r)), options(o), budget(o.body_budget) {}
  Router router;
  const Options options;
  BodyBudget budget;
};

// The Date header's value, an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"). Each thread
// formats it again only when the second has changed.
std::string_view http_date() {
  static constexpr char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t shown = -1;
  thread_local std::array<char, 64> text{};
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm t{};
    ::gmtime_r(&now, &t);
    const int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday],
                                t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    length = n > 0 ? std::min(static_cast<std::size_t>(n), text.size() - 1) : 0;
    shown = now;
  }
  return {text.data(), length};
}

// The deadline of a connection's current read or write. One timer per connection that is
// re-armed only when it fires early, so that moving the deadline on every request costs a
// clock read instead of a timer-queue update.
//
// Connections run on the io_context's executor without a strand: a strand would add a
// second trip through the scheduler (often to another thread) on every completion. The
// timer handler can therefore run on another thread while the connection's coroutine
// works on the socket, so the watchdog's state is guarded by its mutex, and the socket is
// only ever cancelled, never closed, from the handler. The reactor serialises cancel
// against the operations on one descriptor; what it does not guard, the socket's closing
// and moving, happens only after stop(), which the owner calls first.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

  void expires_after(std::chrono::steady_clock::duration d) { expires_at(std::chrono::steady_clock::now() + d); }
  void expires_at(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    deadline_ = t;
    if (!armed_ || timer_.expiry() > deadline_) arm();
  }
  // No deadline: the timer may still fire once and then rests.
  void clear() {
    std::lock_guard lock(mutex_);
    deadline_ = never;
  }
  // After this the handler no longer touches the socket, which may then be closed or moved.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    timer_.cancel();
  }
  bool expired() const { return expired_.load(std::memory_order_acquire); }

 private:
  static constexpr auto never = std::chrono::steady_clock::time_point::max();

  // With mutex_ held.
  void arm() {
    armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), generation = ++generation_](boost::system::error_code) {
      std::lock_guard lock(self->mutex_);
      if (self->stopped_ || generation != self->generation_) return;  // stopped or re-armed
      self->armed_ = false;
      if (self->deadline_ == never) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) {
        self->expired_.store(true, std::memory_order_release);
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
      } else {
        self->arm();
      }
    });
  }

  tcp::socket& socket_;
  std::mutex mutex_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = never;
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool stopped_ = false;
  std::atomic<bool> expired_ = false;
};

// A connection's socket with its deadline.
struct Link {
  explicit Link(tcp::socket s) : socket(std::move(s)), watchdog(std::make_shared<Watchdog>(socket)) {}
  ~Link() { watchdog->stop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // An operation's error, with a cancellation by the deadline reported as a timeout.
  boost::system::error_code result(boost::system::error_code ec) const {
    if (ec && watchdog->expired()) return beast::error::timeout;
    return ec;
  }

  tcp::socket socket;
  std::shared_ptr<Watchdog> watchdog;
};

// The per-request view a handler gets; it borrows the connection's socket and parser.
class Connection final : public Context {
 public:
  Connection(const Options& options, Link& link, beast::flat_buffer& buffer, parser_type& parser, BodyHold& hold,
             std::chrono::steady_clock::time_point deadline, std::shared_ptr<void>& slot)
      : options_(options),
        link_(link),
        buffer_(buffer),
        parser_(parser),
        hold_(hold),
        deadline_(deadline),
        slot_(slot) {}

  const Request& request() const override { return parser_.get(); }

  asio::awaitable<std::optional<Response>> read_body() override {
    if (body_failed_) co_return failure_;
    if (parser_.is_done()) co_return std::nullopt;
    const auto length = parser_.content_length();
    if (length && *length > options_.body_limit) co_return fail(status::payload_too_large, "length limit exceeded");
    // A known length is taken from the budget before reading, since the body reserves it
    // at once; a chunked body as it grows.
    if (length && !hold_.raise_to(*length)) co_return fail(status::service_unavailable, busy_text);
    parser_.body_limit(options_.body_limit);
    auto expect = parser_.get()[beast::http::field::expect];
    if (parser_.get().version() >= 11 && beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      link_.watchdog->expires_after(options_.io_timeout);
      co_await asio::async_write(link_.socket, asio::buffer(cont.data(), cont.size()),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) co_return fail(status::bad_request, link_.result(ec).message());
    }
    // The whole body within the request's deadline, however the client spreads it.
    while (!parser_.is_done()) {
      boost::system::error_code ec;
      link_.watchdog->expires_at(deadline_);
      co_await beast::http::async_read_some(link_.socket, buffer_, parser_, asio::redirect_error(use_awaitable, ec));
      if (ec == beast::http::error::body_limit) co_return fail(status::payload_too_large, "length limit exceeded");
      if (ec) {
        ec = link_.result(ec);
        timed_out_ = ec == beast::error::timeout;
        co_return fail(status::bad_request, ec.message());
      }
      if (!length && !hold_.raise_to(parser_.get().body().capacity())) {
        co_return fail(status::service_unavailable, busy_text);
      }
    }
    link_.watchdog->clear();
    co_return std::nullopt;
  }

  Upgrade take_over() override {
    taken_ = true;
    link_.watchdog->stop();
    return Upgrade{beast::tcp_stream(std::move(link_.socket)), std::move(buffer_), parser_.release(), std::move(slot_)};
  }

  bool taken() const { return taken_; }
  // The body missed the request's deadline: the connection is closed without an answer.
  bool timed_out() const { return timed_out_; }
  // The answer must close the connection: the body failed or was left unread.
  bool must_close() const { return body_failed_ || !parser_.is_done(); }

 private:
  Response fail(status st, std::string_view why) {
    body_failed_ = true;
    failure_ = text(st, "Failed to buffer the request body: " + std::string(why));
    return *failure_;
  }

  const Options& options_;
  Link& link_;
  beast::flat_buffer& buffer_;
  parser_type& parser_;
  BodyHold& hold_;
  const std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<void>& slot_;
  bool taken_ = false;
  bool body_failed_ = false;
  bool timed_out_ = false;
  std::optional<Response> failure_;
};

// Closes our side and reads what the client still sends for a short while, so that an
// answer sent before the request was read completely (413, 415) is not destroyed by a
// reset when the socket closes with unread data.
asio::awaitable<void> close_gracefully(Link& link) {
  boost::system::error_code ec;
  link.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  link.watchdog->expires_after(linger_time);
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (total < linger_bytes) {
    std::size_t n =
        co_await link.socket.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  link.watchdog->stop();
  link.socket.close(ec);
}

template <class Message>
asio::awaitable<boost::system::error_code> send(Link& link, Message& msg, bool head_only, const Options& options) {
  boost::system::error_code ec;
  msg.set(beast::http::field::date, http_date());
  link.watchdog->expires_after(options.io_timeout);
  if (head_only) {
    beast::http::serializer<false, typename Message::body_type, typename Message::fields_type> sr(msg);
    co_await beast::http::async_write_header(link.socket, sr, asio::redirect_error(use_awaitable, ec));
  } else {
    co_await beast::http::async_write(link.socket, msg, asio::redirect_error(use_awaitable, ec));
  }
  link.watchdog->clear();
  co_return link.result(ec);
}

// Answers a request the server refuses itself and closes the connection.
asio::awaitable<void> refuse(Link& link, status st, const Options& options) {
  Response res = empty(st);
  res.keep_alive(false);
  res.prepare_payload();
  if (!co_await send(link, res, false, options)) co_await close_gracefully(link);
}

// `slot` counts the connection against the connection cap until the coroutine ends (or it
// goes with the connection to a handler that takes it over).
asio::awaitable<void> session(std::shared_ptr<Shared> shared, tcp::socket socket, std::shared_ptr<void> slot) {
  const Options& options = shared->options;
  Link link(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0 && buffer.capacity() > kept_buffer) buffer.shrink_to_fit();
    BodyHold hold(shared->budget);
    parser_type parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // checked against the limit when the body is read

    // The first byte of the request within idle_timeout, unless a pipelined one is here.
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      link.watchdog->expires_after(options.idle_timeout);
      const std::size_t n = co_await link.socket.async_read_some(buffer.prepare(beast::read_size(buffer, read_chunk)),
                                                                 asio::redirect_error(use_awaitable, ec));
      buffer.commit(n);
      if (ec) co_return;  // end of stream, timeout, reset
    }
    // From it on, the head and the body within request_timeout.
    const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
    // The head is usually all there: parsed in place, it costs no trip through the
    // scheduler, which async_read_header would take to complete on data already read.
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == beast::http::error::need_more) ec = {};
    if (!ec && !parser.is_header_done()) {
      link.watchdog->expires_at(deadline);
      co_await beast::http::async_read_header(link.socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
    }
    link.watchdog->clear();  // a handler may wait as long as it likes
    if (ec) {
      if (ec == beast::http::error::header_limit) {
        co_await refuse(link, status::request_header_fields_too_large, options);
      } else if (ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() &&
                 ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message) {
        co_await refuse(link, status::bad_request, options);  // malformed request
      }
      co_return;  // end of stream, timeout, reset
    }

    const unsigned version = parser.get().version();
    if (version != 10 && version != 11) {
      // Also the HTTP/2 prior-knowledge preface "PRI * HTTP/2.0": HTTP/1.x only.
      co_await refuse(link, status::http_version_not_supported, options);
      co_return;
    }
    // A Transfer-Encoding whose last coding is not chunked leaves the body without an end,
    // and HTTP/1.0 has no chunked coding at all: reading on would run the body as the next
    // request.
    if (parser.get().find(beast::http::field::transfer_encoding) != parser.get().end() &&
        (version == 10 || !parser.chunked())) {
      co_await refuse(link, status::bad_request, options);
      co_return;
    }
    const bool keep_alive = parser.get().keep_alive();
    const bool head = parser.get().method() == verb::head;

    Connection ctx(options, link, buffer, parser, hold, deadline, slot);
    Outcome outcome = Abort{};
    try {
      outcome = co_await shared->router.dispatch(ctx);
    } catch (const std::exception& e) {
      outcome = Abort{e.what()};
    } catch (...) {
      outcome = Abort{"request handler failed"};
    }
    if (ctx.taken()) co_return;  // the handler owns the socket now
    if (ctx.timed_out()) co_return;

    if (auto* abort = std::get_if<Abort>(&outcome)) {
      detail::report(abort->message);
      co_await close_gracefully(link);
      co_return;
    }
    if (std::holds_alternative<Detached>(outcome)) {
      detail::report("request handler detached without taking the connection");
      co_await close_gracefully(link);
      co_return;
    }
    Response& res = std::get<Response>(outcome);
    const bool again = keep_alive && !ctx.must_close();
    res.version(version);
    res.keep_alive(again);
    res.content_length(res.body().size());
    if (co_await send(link, res, head, options)) co_return;
    if (!again) {
      co_await close_gracefully(link);
      co_return;
    }
  }
}

bool transient(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory || ec == e::connection_aborted ||
         ec == e::connection_reset || ec == e::timed_out || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == e::interrupted || ec == e::try_again;
}

}  // namespace

struct Server::Impl {
  Impl(asio::io_context& io, Runtime* rt, Router router, Options options)
      : ioc(io), runtime(rt), shared(std::make_shared<Shared>(std::move(router), options)), acceptor(io) {}

  // Where the next connection is served.
  asio::io_context& home() { return runtime ? runtime->next() : ioc; }

  asio::io_context& ioc;
  Runtime* runtime;
  std::shared_ptr<Shared> shared;
  tcp::acceptor acceptor;
  // Open connections; shared with the slots, which may outlive the server.
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
};

Server::Server(asio::io_context& ioc, Router router, Options options)
    : impl_(std::make_shared<Impl>(ioc, nullptr, std::move(router), options)) {}

Server::Server(Runtime& runtime, Router router, Options options)
    : impl_(std::make_shared<Impl>(runtime.main(), &runtime, std::move(router), options)) {}

Server::~Server() = default;

boost::system::error_code Server::bind(std::string_view address) {
  boost::system::error_code ec;
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return asio::error::invalid_argument;
  std::string_view host = address.substr(0, colon), port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return asio::error::invalid_argument;
  }
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return ec;
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ip.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec && acc.is_open()) {
    boost::system::error_code ignored;
    acc.close(ignored);
  }
  return ec;
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

asio::awaitable<boost::system::error_code> Server::serve() {
  auto impl = impl_;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(impl->home());
    co_await impl->acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!transient(ec)) co_return ec;
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer pause(impl->ioc, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Past the connection cap a connection is closed at once: the descriptors stay with
    // those being served. Only this loop adds to the count, so the check cannot race.
    if (impl->open->load(std::memory_order_relaxed) >= impl->shared->options.max_connections) {
      socket.close(ec);
      continue;
    }
    impl->open->fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<void> slot(nullptr, [open = impl->open](void*) { open->fetch_sub(1, std::memory_order_relaxed); });
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(impl->shared, std::move(socket), std::move(slot)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        detail::report(x.what());
      } catch (...) {
        detail::report("connection failed");
      }
    });
  }
}

}  // namespace http
