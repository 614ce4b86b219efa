// Shared pipelines: several readers' statements in flight on one connection at once, read
// in turns, each reader when those before it have read theirs. One of the connection
// wrapper's files, the only ones that call libpq.
#include "connection_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <utility>

namespace pg {

// Wakes a turn.
void Connection::Impl::wake(Turn& t, bool failed) {
  t.come = true;
  t.failed = failed;
  t.wake.cancel();
}

// The first reader is done: the next one reads, or, when none is left, the connection leaves
// pipeline mode.
void Connection::Impl::pass_turn() {
  turns.pop_front();
  if (!turns.empty())
    wake(*turns.front(), false);
  else if (!broken)
    leave_pipeline();
}

// The connection broke: the readers after the first learn that their checks failed. The
// first one, reading, finds out for itself.
void Connection::Impl::fail_turns() {
  broken = true;
  for (std::size_t i = 1; i < turns.size(); ++i) wake(*turns[i], true);
  if (!turns.empty()) turns.resize(1);
}

// Another reader may send its statements behind those in flight.
bool Connection::Impl::shareable() const {
  return !broken && !check_started && PQstatus(c()) == CONNECTION_OK && (!turns.empty() || !busy);
}

// The first reader's read failed: it leaves, and so do the readers after it.
void Connection::Impl::fail_first_turn() {
  fail_turns();
  turns.clear();
}

asio::awaitable<std::optional<std::vector<std::variant<Result, Error>>>> Connection::shared_pipeline(
    const std::vector<Query>& queries, Clock::duration check_timeout, Clock::duration* took) {
  Impl& m = *impl_;
  Impl::Turn turn(m.executor);
  Impl::SentPipeline sent;
  if (m.presented && m.turns.empty()) {
    sent = std::move(*m.presented);
    m.presented.reset();
  } else {
    if (!m.shareable()) co_return std::nullopt;
    try {
      sent = m.send_pipeline(queries, "");
    } catch (const Error&) {
      m.fail_turns();
      co_return std::nullopt;
    }
    // What the socket does not take now goes out with the first reader's next flush.
    if (PQflush(m.c()) < 0) {
      m.fail_turns();
      co_return std::nullopt;
    }
  }
  m.turns.push_back(&turn);
  if (m.turns.size() > 1) {
    // Waits for its turn; the readers before it wake it (every reader of a connection runs
    // on its executor's one thread).
    co_await turn.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (turn.failed) co_return std::nullopt;
  }
  // This reader is first: its results are the next to come. The clocks start now, so that
  // a reader behind a long one is not timed out by the wait for it.
  m.turn_started = Clock::now();
  m.start_operation();
  if (check_timeout < m.answer_timeout) m.deadline = std::min(m.deadline, Clock::now() + check_timeout);
  try {
    co_await m.flush(m.deadline);
    if (auto failed = co_await m.lead_result(false, queries.empty())) throw std::move(*failed);
  } catch (const Error&) {
    m.fail_first_turn();
    co_return std::nullopt;
  }
  m.rollback_pending = false;
  m.start_operation();
  std::vector<std::variant<Result, Error>> out;
  try {
    out = co_await m.receive_results(queries, sent);
  } catch (...) {
    m.fail_first_turn();
    throw;
  }
  const Clock::duration turn_took = Clock::now() - m.turn_started;
  m.turn_time += (turn_took - m.turn_time) / 8;
  if (took) *took = turn_took;
  // A statement prepared before a schema change whose result columns changed: forgotten
  // here (its name stays on the server), and the reader sends its statements again. So does
  // one whose name the server session held already: it did not run, and now counts as
  // prepared.
  bool stale = false;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (const auto* e = std::get_if<Error>(&out[i]); e && m.plan_changed(*e, queries[i].sql)) {
      m.names.forget(queries[i].sql);
      stale = true;
    } else if (sent.found[i]) {
      stale = true;
    }
  try {
    m.pass_turn();
  } catch (const Error&) {
    m.broken = true;  // it could not leave pipeline mode: it is not lent again
  }
  if (stale) co_return std::nullopt;
  co_return out;
}

bool Connection::shareable() const noexcept {
  return impl_->shareable();
}

Clock::duration Connection::expected_wait(Clock::time_point now) const noexcept {
  const Impl& m = *impl_;
  if (m.turns.empty()) return {};
  return std::max(m.turn_time * static_cast<int>(m.turns.size()), now - m.turn_started);
}
}  // namespace pg
