#pragma once

#include "api/read/shared_read.hpp"
#include "fifo_lock.hpp"

#include <http/handler.hpp>
#include <http/response.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace api::read {

// A read of rows that only the intake writes, each write within one of its lock's turns: named
// by what it reads and by the turns the intake had taken when it began.
template <class Key>
struct SinceIntake {
  Key key;
  std::uint64_t intake_turns;
  friend bool operator==(const SinceIntake&, const SinceIntake&) = default;
};

// The intake's turns when a read begun now may be shared (SinceIntake); nullopt while the
// intake holds its lock, when a write may be under way and a read goes alone.
inline std::optional<std::uint64_t> shareable_turns(const FifoLock& intake) {
  const std::uint64_t turns = intake.turns();
  if (turns % 2 != 0) return std::nullopt;
  return turns;
}

// The outcome of `run()` (an awaitable of Outcome that owns what it reads from), shared with
// the answers that ask for `key` while it is under way, begun while the intake held no turn
// and has taken none since. While the intake holds its lock a write may be under way, so the
// answer reads alone.
template <class Key, class Outcome, class Time, class Run>
boost::asio::awaitable<std::shared_ptr<const Outcome>> read_since_intake(
    SharedRead<SinceIntake<Key>, Outcome, Time>& reads, const FifoLock& intake, Key key, const Run& run) {
  const std::optional<std::uint64_t> turns = shareable_turns(intake);
  if (!turns) {
    const Answered nothing = [] {};
    Outcome alone = co_await run_read(run, nothing);
    co_return std::make_shared<const Outcome>(std::move(alone));
  }
  const SinceIntake<Key> since{std::move(key), *turns};
  // Read again under the same key: only when the intake has taken no turn since the read began,
  // for a read begun again is of use only until the next turn, and a turn within one read
  // shows that they come too often for that.
  const typename SharedRead<SinceIntake<Key>, Outcome, Time>::Again again =
      [&intake](const SinceIntake<Key>& ended) -> std::optional<SinceIntake<Key>> {
    if (shareable_turns(intake) != ended.intake_turns) return std::nullopt;
    return ended;
  };
  co_return co_await reads.get(since, run, {}, again);
}

// Whole answers shared by the requests with the same query text.
using SharedAnswers = SharedRead<SinceIntake<std::string>, http::Outcome>;

namespace detail {
template <class Run>
boost::asio::awaitable<http::Outcome> shareable_answer(Run run, Answered answered) {
  http::Outcome outcome = co_await run_read(run, answered);
  if (auto* response = std::get_if<http::Response>(&outcome)) response->body().share();
  co_return outcome;
}
}  // namespace detail

// The answer of `run()` for a read that depends on the request's query alone, shared as
// read_since_intake shares a read; each answer sends the shared body without copying it.
template <class Run>
boost::asio::awaitable<http::Outcome> shared_answer(SharedAnswers& answers, const FifoLock& intake,
                                                    std::string_view query, const Run& run) {
  auto read = [run](const Answered& answered) { return detail::shareable_answer(run, answered); };
  std::string key(query);
  std::shared_ptr<const http::Outcome> outcome = co_await read_since_intake(answers, intake, std::move(key), read);
  co_return *outcome;
}

}  // namespace api::read
