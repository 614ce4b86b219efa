#pragma once

#include <http/handler.hpp>
#include <orm/orm.hpp>

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>

// How the application ends a request it cannot answer: an http::Abort value whose message,
// "<message>: <error>", goes to standard error; no answer is sent. A handler returns it as its
// Outcome; a step of a handler returns it in a Step for the handler to pass on.
namespace api {

// The fixed messages of a failed database step, as standard error has always shown them.
// Which one a step writes depends on where it runs:
// - write_failed: the lap intake storing a new car or driver, or the event's driver list;
// - track_or_event_step_failed: any step of the active-track change, and the single-event read;
// - query_failed: every other step.
inline constexpr std::string_view query_failed = "DB Query should not fail";
inline constexpr std::string_view write_failed = "Should not error on updates";
inline constexpr std::string_view track_or_event_step_failed = "DB query should have no reason to fail";

// Ends the request; `message` goes to standard error.
inline http::Abort abort_request(std::string message) { return http::Abort{std::move(message)}; }

// Ends the request with "<message>: <error>".
inline http::Abort abort_request(std::string_view message, const orm::Error& error) {
  std::string out(message);
  out += ": ";
  out += error.message();
  return http::Abort{std::move(out)};
}

// What a step of a handler gives back: its value (none for Step<>), else the http::Abort that
// ends the request, which the handler returns as its Outcome. Shaped as orm::Result is:
//   if (auto sent = co_await announce(...); !sent) co_return sent.error();
template <class T = void>
using Step = boost::system::result<T, http::Abort>;

}  // namespace api
