#include "api/events/post.hpp"

#include "api/events/fifo_lock.hpp"
#include "api/events/handlers.hpp"

#include <http/response.hpp>

namespace api::events {

namespace asio = boost::asio;

namespace {

// One lock for the whole process: there is one AppState, and the four acting handlers share
// its live values and the rows they read and write.
FifoLock& intake_lock() {
  static FifoLock* lock = new FifoLock;  // never destroyed: waiters may outlive static teardown
  return *lock;
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// ASCII case-insensitive comparison.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Parses "type/subtype *( OWS ";" OWS [ name=value ] )" with a token or quoted-string value.
class MediaType {
 public:
  explicit MediaType(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool parse(std::string_view& type, std::string_view& subtype) {
    skip_ows();
    type = token();
    if (type.empty() || !eat('/')) return false;
    subtype = token();
    if (subtype.empty()) return false;
    for (;;) {
      skip_ows();
      if (p_ == end_) return true;
      if (!eat(';')) return false;
      skip_ows();
      if (p_ == end_ || *p_ == ';') continue;
      if (token().empty() || !eat('=')) return false;
      if (p_ != end_ && *p_ == '"') {
        if (!quoted_string()) return false;
      } else if (token().empty()) {
        return false;
      }
    }
  }

 private:
  std::string_view token() {
    const char* start = p_;
    while (p_ != end_ && is_tchar(*p_)) ++p_;
    return {start, static_cast<std::size_t>(p_ - start)};
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void skip_ows() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }
  bool quoted_string() {
    ++p_;
    while (p_ != end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (c == '\\') {
        if (p_ == end_) return false;
        ++p_;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

::http::Response unsupported() {
  return ::http::text(::http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

}  // namespace

::http::Response no_event_open() { return ::http::text(::http::status::conflict, "No event is open"); }

bool is_json_media_type(std::string_view content_type) {
  for (char c : content_type) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  std::string_view type, subtype;
  if (!MediaType(content_type).parse(type, subtype)) return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

asio::awaitable<::http::Outcome> post(AppState state, ::http::Context& ctx) {
  const auto& headers = ctx.request();
  auto it = headers.find(::http::beast::http::field::content_type);
  if (it == headers.end() || !is_json_media_type(it->value())) co_return unsupported();
  if (auto rejected = co_await ctx.read_body()) co_return std::move(*rejected);

  auto envelope = json::decode<Envelope>(ctx.body());
  if (!envelope) {
    const json::error& e = envelope.error();
    if (e.syntax)
      co_return ::http::text(::http::status::bad_request, "Failed to parse the request body as JSON: " + e.detail());
    co_return ::http::text(::http::status::unprocessable_entity,
                           "Failed to deserialize the JSON body into the target type: " + e.detail());
  }
  co_return co_await post(std::move(state), std::move(*envelope));
}

asio::awaitable<::http::Outcome> post(AppState state, Envelope envelope) {
  const RaceEvent& event = envelope.event;
  const bool acts = std::holds_alternative<LapUpdate>(event) || std::holds_alternative<EventInfo>(event) ||
                    std::holds_alternative<EventStatusChange>(event) || std::holds_alternative<TrackInfo>(event);
  // The other sixteen tags are accepted and do nothing; they do not wait for the lock.
  if (!acts) co_return ::http::empty();

  FifoLock::Guard guard = co_await intake_lock().acquire();
  if (auto* lap = std::get_if<LapUpdate>(&event)) co_return co_await handle_lap(state, *lap);
  if (auto* start = std::get_if<EventInfo>(&event)) co_return co_await handle_event_start(state, *start);
  if (auto* change = std::get_if<EventStatusChange>(&event))
    co_return co_await handle_status_change(state, *change, envelope.time);
  co_return co_await handle_active_track(state, std::get<TrackInfo>(event));
}

}  // namespace api::events
