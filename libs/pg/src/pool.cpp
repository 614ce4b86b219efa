// The connection pool, whose rules pg.hpp explains above class Pool. Its state sits behind
// one mutex that is never held across a co_await; connections are opened, checked and closed
// outside it.
#include "pg/pg.hpp"

#include "cost_model.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace pg {

namespace detail {

// An acquire waiting for a connection. Whoever grants it (a release, a discard that frees
// a slot) does so under the pool mutex and cancels the timer, which wakes the waiter; the
// timer's own expiry is the acquire timeout.
struct Waiter {
  Waiter(const asio::any_io_executor& ex, Priority p) : timer(ex), priority(p) {}
  asio::steady_timer timer;
  const Priority priority;
  bool granted = false;
  std::unique_ptr<Connection> conn;  // handed over; null with granted = a slot to open one
  int passed = 0;                    // times a later waiter was served first
  // Statements to send with the connection's check as soon as a connection is released
  // to this waiter (Pool::pipeline); null for a plain acquire.
  std::shared_ptr<const std::vector<Query>> batch;
  bool presending = false;  // taken off the queue; its grant follows once the check is sent
  bool batch_sent = false;  // the granted connection carries the check and the batch
};

// A returned connection goes to a waiter on its own executor when one is among the first
// few: that waiter's thread can use it at once, without moving its socket or waking another
// thread. No waiter is passed over by its own class more than a few times.
constexpr std::size_t affine_lookahead = 8;
constexpr int max_passes = 4;

// The connections that readers on one executor share (Pool::pipeline). Each is lent to the
// lane as a reader's connection and given back when its last reader is done, so that the
// pool's counts, its order of waiters and its checks hold as for any borrower. Only the
// executor's one thread uses its lane.
struct Lane {
  struct Shared {
    PooledConnection conn;
    std::size_t readers = 0;     // in Pool::pipeline with this connection
    std::size_t long_ones = 0;   // of them, readers whose statements take long
    Clock::duration expected{};  // the time their statements usually take, together
  };
  // Readers in flight on one connection at most: a reader behind them waits for all their
  // answers, so a deeper queue would only trade its latency for another connection's.
  static constexpr std::size_t max_readers = 16;
  // A reader joins readers in flight rather than take a connection of its own when they will
  // be answered within this: beyond it, the server's time dwarfs what a shared wake-up saves,
  // and a connection of its own runs it beside them instead of after them. Statements that
  // usually take longer are long: they neither join others nor are joined.
  static constexpr Clock::duration short_wait = std::chrono::milliseconds(1);
  // A reader that would wait for the pool joins readers in flight only when its statements
  // usually take no longer than this and those readers will be answered within it: a read
  // that takes far longer (a season's laps) waits for the pool's next connection instead,
  // which comes sooner than the end of a queue of such reads on one connection.
  static constexpr Clock::duration long_wait = std::chrono::milliseconds(20);
  std::vector<std::unique_ptr<Shared>> shared;
  CostModel costs;

  // How long a reader's statements usually take, from their turn to their last answer;
  // nullopt when not known yet.
  std::optional<Clock::duration> cost_of(const std::vector<Query>& queries) {
    if (queries.empty()) return Clock::duration{};
    return costs.of(queries.front().sql);
  }

  // A place behind readers that will be answered within short_wait, the soonest first; else
  // null. `cost` is this reader's usual time.
  Shared* join(Clock::duration cost) {
    if (cost > short_wait) return nullptr;
    return take_place(cost, short_wait);
  }
  // When the pool has no connection to lend at once: the place behind the readers here that
  // will be answered soonest, which keeps the server busy with this reader's statements while
  // ours read the answers before them, for a reader whose usual time is known and within
  // long_wait. A short reader still never goes behind a long one.
  Shared* join_rather_than_wait(std::optional<Clock::duration> cost) {
    if (!cost || *cost > long_wait) return nullptr;
    return take_place(*cost, long_wait);
  }
  // The place behind readers that will be answered soonest, within `within`; a long reader
  // (of usual time `cost`) may go behind long ones, a short one may not.
  Shared* take_place(Clock::duration cost, Clock::duration within) {
    const Clock::time_point now = Clock::now();
    const bool is_long = cost > short_wait;
    Shared* best = nullptr;
    Clock::duration best_wait = within;
    for (const auto& s : shared) {
      if (s->readers >= max_readers || (!is_long && s->long_ones > 0) || !s->conn->shareable()) continue;
      const Clock::duration wait = std::max(s->expected, s->conn->expected_wait(now));
      if (wait <= best_wait) {
        best = s.get();
        best_wait = wait;
      }
    }
    if (best) {
      ++best->readers;
      best->expected += cost;
      if (is_long) ++best->long_ones;
    }
    return best;
  }
  std::size_t connections() const { return shared.size(); }
  Shared* adopt(PooledConnection conn, Clock::duration cost) {
    shared.push_back(std::make_unique<Shared>(Shared{std::move(conn), 1, cost > short_wait ? 1u : 0u, cost}));
    return shared.back().get();
  }
  // A reader of usual time `cost` is done with `s`, its statements having taken `took` (zero
  // when not measured); the last one gives the connection back.
  void leave(Shared* s, const std::vector<Query>& queries, Clock::duration cost, Clock::duration took) {
    if (!queries.empty()) costs.record(queries.front().sql, took);
    s->expected -= cost;
    if (cost > short_wait) --s->long_ones;
    if (--s->readers > 0) return;
    shared.erase(std::find_if(shared.begin(), shared.end(), [s](const auto& p) { return p.get() == s; }));
  }
};

struct PoolState : std::enable_shared_from_this<PoolState> {
  PoolState(asio::any_io_executor ex, ConnectParams p, PoolSettings s)
      : executor(std::move(ex)),
        params(std::move(p)),
        settings(s),
        max_readers(s.max_connections - s.reserved_for_urgent),
        reaper(executor) {}

  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  const asio::any_io_executor executor;
  const ConnectParams params;
  const PoolSettings settings;
  const std::size_t max_readers;  // connections readers may hold at once

  using Queue = std::deque<std::shared_ptr<Waiter>>;

  mutable std::mutex mu;
  std::vector<Idle> idle;   // the most recently returned last
  std::size_t open = 0;     // idle, lent out, or being opened
  std::size_t readers = 0;  // lent to readers, or being opened, checked or granted for them
  Queue urgent_waiters;
  Queue reader_waiters;
  std::vector<std::pair<asio::any_io_executor, std::unique_ptr<Lane>>> lanes;

  Lane& lane(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu);
    for (auto& [e, l] : lanes)
      if (e == ex) return *l;
    return *lanes.emplace_back(ex, std::make_unique<Lane>()).second;
  }

  asio::steady_timer reaper;  // closes idle and aged connections

  // Whether a reader of `lane` would wait for a connection now, while the lane holds no more
  // than its share of the readers' connections: then it had better join the lane's readers
  // in flight. A lane beyond its share takes no more joiners while others wait, so that its
  // connections go back to the pool for them.
  bool join_rather_than_wait(Lane& lane) {
    const std::size_t held = lane.connections();
    std::lock_guard lock(mu);
    const bool lends_at_once =
        may_take_locked(Priority::reader) && (!idle.empty() || open < settings.max_connections);
    const bool would_wait = !lends_at_once || !urgent_waiters.empty() || !reader_waiters.empty();
    return would_wait && (reader_waiters.empty() || held * lanes.size() <= max_readers);
  }

  bool expired(const Connection& c, Clock::time_point idle_since, Clock::time_point now) const {
    return now - c.created() >= settings.max_lifetime || now - idle_since >= settings.idle_timeout;
  }

  Queue& queue(Priority p) { return p == Priority::urgent ? urgent_waiters : reader_waiters; }

  // Called with mu held: whether a borrower of class `p` may be lent a connection or a slot
  // now. Readers only while they hold fewer than their share.
  bool may_take_locked(Priority p) const { return p == Priority::urgent || readers < max_readers; }

  // Called with mu held: the queue whose waiters get the next connection or slot. Urgent
  // borrowers go first; readers only while they hold fewer than their share.
  Queue* next_queue_locked() {
    if (!urgent_waiters.empty()) return &urgent_waiters;
    if (!reader_waiters.empty() && may_take_locked(Priority::reader)) return &reader_waiters;
    return nullptr;
  }

  // Called with mu held when a borrower of class `p` gets a connection or a slot, and when
  // it gives it back (or fails to use it).
  void count_in_locked(Priority p) {
    if (p == Priority::reader) ++readers;
  }
  void count_out_locked(Priority p) {
    if (p == Priority::reader) --readers;
  }

  // Called with mu held after a slot or a reader's share came free: idle connections and
  // free slots go to the waiters that may take them now. A connection granted this way is
  // checked by its waiter.
  void serve_locked() {
    while (Queue* q = next_queue_locked()) {
      std::unique_ptr<Connection> conn;
      if (!idle.empty()) {
        conn = std::move(idle.back().conn);
        idle.pop_back();
      } else if (open < settings.max_connections) {
        ++open;
      } else {
        return;
      }
      std::shared_ptr<Waiter> w = std::move(q->front());
      q->pop_front();
      count_in_locked(w->priority);
      grant_locked(*w, std::move(conn));
    }
  }

  // Called with mu held after a connection was closed.
  void slot_freed_locked() {
    --open;
    serve_locked();
  }

  // Closes a connection (or gives up a slot, when null) that a borrower of class `p` had.
  void discard(std::unique_ptr<Connection> conn, Priority p) {
    {
      std::lock_guard lock(mu);
      count_out_locked(p);
      slot_freed_locked();
    }
    conn.reset();
  }

  // Called with mu held: the waiter of `waiters` that gets `conn`, preferring one on its
  // executor.
  Queue::iterator waiter_for(Queue& waiters, const Connection& conn) {
    const auto end = waiters.begin() + static_cast<std::ptrdiff_t>(std::min(waiters.size(), affine_lookahead));
    auto pick =
        std::find_if(waiters.begin(), end, [&](const auto& w) { return w->timer.get_executor() == conn.executor(); });
    if (pick == end || std::any_of(waiters.begin(), pick, [](const auto& w) { return w->passed >= max_passes; }))
      return waiters.begin();
    for (auto it = waiters.begin(); it != pick; ++it) ++(*it)->passed;
    return pick;
  }

  void give_back(std::unique_ptr<Connection> conn, Priority p) {
    conn->set_deadline(Clock::time_point::max());  // the borrower's bound ends with its borrow
    const Clock::time_point now = Clock::now();
    bool reuse = !conn->broken() && now - conn->created() < settings.max_lifetime;
    if (reuse && conn->in_transaction()) conn->request_rollback();
    std::unique_ptr<Connection> drop;
    std::shared_ptr<Waiter> next;  // a waiter whose connection's check is sent first
    {
      std::lock_guard lock(mu);
      count_out_locked(p);
      Queue* q = reuse ? next_queue_locked() : nullptr;
      if (!reuse) {
        drop = std::move(conn);
        slot_freed_locked();
      } else if (q) {
        const auto pick = waiter_for(*q, *conn);
        std::shared_ptr<Waiter> w = std::move(*pick);
        q->erase(pick);
        count_in_locked(w->priority);
        if (settings.test_before_acquire) {
          w->presending = true;
          next = std::move(w);
        } else {
          grant_locked(*w, std::move(conn));
        }
      } else {
        idle.push_back({std::move(conn), now});
      }
    }
    if (!next) return;
    // The check (with the waiter's statements, when it has some) goes out before the waiter
    // wakes, so that the server answers while the waiter is on its way. Outside the mutex:
    // the waiter, off the queue and not yet granted, waits for its grant.
    const bool sent = next->batch ? conn->start_checked_pipeline(*next->batch) : conn->start_check();
    std::lock_guard lock(mu);
    next->presending = false;
    if (sent) {
      next->batch_sent = next->batch != nullptr;
      grant_locked(*next, std::move(conn));
    } else {
      drop = std::move(conn);  // its slot passes to the waiter, who opens a new connection
      grant_locked(*next, nullptr);
    }
  }

  // Called with mu held: hands `conn` (or, when null, a slot to open one) to `w`.
  static void grant_locked(Waiter& w, std::unique_ptr<Connection> conn) {
    w.granted = true;
    w.conn = std::move(conn);
    w.timer.cancel();
  }

  void reap() {
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<Connection>> drop;
    {
      std::lock_guard lock(mu);
      for (auto it = idle.begin(); it != idle.end();) {
        bool aged = now - it->conn->created() >= settings.max_lifetime;
        bool unused = now - it->since >= settings.idle_timeout && open > settings.min_connections;
        if (aged || unused) {
          drop.push_back(std::move(it->conn));
          it = idle.erase(it);
          slot_freed_locked();
        } else {
          ++it;
        }
      }
    }
  }

  void schedule_reaper() {
    auto period = std::clamp<Clock::duration>(std::min(settings.idle_timeout, settings.max_lifetime) / 2,
                                              std::chrono::milliseconds(10), std::chrono::seconds(30));
    reaper.expires_after(period);
    reaper.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->reap();
        self->schedule_reaper();
      }
    });
  }

  // With `batch`, those statements go out with the check of the connection found idle or
  // released to a waiting acquire, and `batch_sent` tells whether that happened.
  static asio::awaitable<PooledConnection> acquire(std::shared_ptr<PoolState> self, Priority priority,
                                                   Clock::time_point deadline,
                                                   std::shared_ptr<const std::vector<Query>> batch = nullptr,
                                                   bool* batch_sent = nullptr);

  // When the check of a connection lent now must have been answered.
  Clock::time_point check_deadline(Clock::time_point acquire_deadline) const {
    return std::min(acquire_deadline, Clock::now() + settings.check_timeout);
  }

  // Opens a connection for the pool, bounded as the settings say.
  asio::awaitable<std::unique_ptr<Connection>> connect(const asio::any_io_executor& ex,
                                                       Clock::time_point deadline) const {
    auto conn = co_await Connection::connect(ex, params, deadline);
    conn->set_answer_timeout(settings.answer_timeout);
    co_return conn;
  }
};

// Ends a borrower's round of tries over dead connections once its deadline has passed.
void give_up_past(Clock::time_point deadline) {
  if (Clock::now() >= deadline)
    throw Error(Error::Kind::timeout, "timed out waiting for a working database connection");
}

std::string timeout_message(Clock::duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return "timed out after " + std::to_string(ms) + " ms waiting for a free database connection";
}

asio::awaitable<PooledConnection> PoolState::acquire(std::shared_ptr<PoolState> self, Priority priority,
                                                     Clock::time_point deadline,
                                                     std::shared_ptr<const std::vector<Query>> batch,
                                                     bool* batch_sent) {
  PoolState& s = *self;
  const PoolSettings& settings = s.settings;
  std::mutex& mu = s.mu;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  for (;;) {
    std::unique_ptr<Connection> conn;
    Clock::time_point idle_since = Clock::now();
    bool open_new = false;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu);
      const bool may_take = s.may_take_locked(priority);
      if (may_take && !s.idle.empty()) {
        // The most recent one that already waits on the borrower's executor, else the
        // most recent one: moving a socket to another executor costs two epoll calls.
        auto it =
            std::find_if(s.idle.rbegin(), s.idle.rend(), [&](const Idle& i) { return i.conn->executor() == here; });
        auto pick = it == s.idle.rend() ? std::prev(s.idle.end()) : std::prev(it.base());
        conn = std::move(pick->conn);
        idle_since = pick->since;
        s.idle.erase(pick);
        s.count_in_locked(priority);
      } else if (may_take && s.open < settings.max_connections) {
        ++s.open;
        open_new = true;
        s.count_in_locked(priority);
      } else {
        waiter = std::make_shared<Waiter>(here, priority);
        waiter->batch = batch;
        waiter->timer.expires_at(deadline);
        s.queue(priority).push_back(waiter);
      }
    }

    if (waiter) {
      // Starts each wait under the mutex so that a grant (which cancels the timer) cannot
      // slip in between the check and the start. A waiter taken off the queue for its
      // grant waits on past its deadline: the grant follows at once.
      auto token = asio::as_tuple(asio::use_awaitable);
      for (;;) {
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [&mu, &waiter](auto handler) {
              std::lock_guard lock(mu);
              if (waiter->granted)
                waiter->timer.expires_at(Clock::time_point::min());
              else if (waiter->presending)
                waiter->timer.expires_at(Clock::time_point::max());
              waiter->timer.async_wait(std::move(handler));
            },
            token);
        std::lock_guard lock(mu);
        if (waiter->granted) {
          conn = std::move(waiter->conn);
          open_new = !conn;
          break;
        }
        if (waiter->presending) continue;
        Queue& waiters = s.queue(priority);
        waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
        if (Clock::now() < deadline) throw Error(Error::Kind::usage, "waiting for a database connection was cancelled");
        throw Error(Error::Kind::timeout, timeout_message(settings.acquire_timeout));
      }
      if (conn && waiter->batch_sent) {
        conn->move_to(here);
        *batch_sent = true;
        co_return PooledConnection(std::move(conn), self, priority);
      }
    }

    if (open_new) {
      try {
        conn = co_await s.connect(here, deadline);
      } catch (...) {
        s.discard(nullptr, priority);
        throw;
      }
      co_return PooledConnection(std::move(conn), self, priority);
    }

    if (s.expired(*conn, idle_since, Clock::now())) {
      s.discard(std::move(conn), priority);
      continue;
    }
    conn->move_to(here);
    if (!settings.test_before_acquire) co_return PooledConnection(std::move(conn), self, priority);
    bool healthy = true;
    if (batch) {
      // The check and the statements go out in one write, as on the way to a waiter; should
      // the check fail, the caller sends the statements again on another connection.
      healthy = conn->start_checked_pipeline(*batch);
      if (healthy) {
        *batch_sent = true;
        co_return PooledConnection(std::move(conn), self, priority);
      }
    } else {
      try {
        co_await conn->check(s.check_deadline(deadline));
      } catch (const Error&) {
        healthy = false;
      }
      if (healthy) co_return PooledConnection(std::move(conn), self, priority);
    }
    // A dead connection (server restarted, network gone) is replaced: go round again.
    s.discard(std::move(conn), priority);
    give_up_past(deadline);
  }
}

}  // namespace detail

PooledConnection::PooledConnection(std::unique_ptr<Connection> conn, std::shared_ptr<detail::PoolState> pool,
                                   Priority priority) noexcept
    : conn_(std::move(conn)), pool_(std::move(pool)), priority_(priority) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    pool_ = std::move(other.pool_);
    priority_ = other.priority_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() noexcept {
  if (conn_ && pool_) pool_->give_back(std::move(conn_), priority_);
  conn_.reset();
  pool_.reset();
}

asio::awaitable<Pool> Pool::create(asio::any_io_executor executor, ConnectParams params, PoolSettings settings) {
  if (settings.max_connections == 0) throw Error(Error::Kind::usage, "a pool needs at least one connection");
  if (settings.reserved_for_urgent >= settings.max_connections)
    throw Error(Error::Kind::usage, "a pool needs at least one connection for readers");
  auto state = std::make_shared<detail::PoolState>(executor, std::move(params), settings);
  const Clock::time_point deadline = Clock::now() + settings.acquire_timeout;
  const std::size_t initial = std::clamp<std::size_t>(settings.min_connections, 1, settings.max_connections);
  for (std::size_t i = 0; i < initial; ++i) {
    auto conn = co_await state->connect(executor, deadline);
    co_await conn->check(deadline);
    std::lock_guard lock(state->mu);
    ++state->open;
    state->idle.push_back({std::move(conn), Clock::now()});
  }
  state->schedule_reaper();
  co_return Pool(std::move(state));
}

Pool Pool::until(Clock::time_point deadline) const {
  Pool bounded(*this);
  bounded.deadline_ = std::min(deadline_, deadline);
  return bounded;
}

Clock::time_point Pool::acquire_deadline() const {
  return std::min(deadline_, Clock::now() + state_->settings.acquire_timeout);
}

asio::awaitable<PooledConnection> Pool::acquire(Priority priority) const {
  PooledConnection conn = co_await detail::PoolState::acquire(state_, priority, acquire_deadline());
  conn->set_deadline(deadline_);
  co_return conn;
}

asio::awaitable<std::vector<std::variant<Result, Error>>> Pool::pipeline(std::vector<Query> queries) const {
  // A bounded borrower's reads share no connection: another reader's wait would not be bound
  // by its deadline.
  if (deadline_ != Clock::time_point::max()) co_return (co_await acquire_with(Priority::reader, std::move(queries))).second;
  // Shared with the waiter, which a release may read while this call waits; once the
  // acquire is done, nobody else reads it.
  const auto batch = std::make_shared<std::vector<Query>>(std::move(queries));
  // One deadline for every connection tried: dead ones do not each get a timeout of their own.
  const Clock::time_point deadline = acquire_deadline();
  detail::Lane& lane = state_->lane(co_await asio::this_coro::executor);
  for (;;) {
    // Behind readers in flight here, or on a connection of its own, as explained above
    // class Pool (pg.hpp).
    bool sent = false;
    PooledConnection conn;
    const std::optional<Clock::duration> known_cost = lane.cost_of(*batch);
    const Clock::duration cost = known_cost.value_or(Clock::duration{});
    detail::Lane::Shared* shared = lane.join(cost);
    if (!shared && state_->join_rather_than_wait(lane)) shared = lane.join_rather_than_wait(known_cost);
    if (!shared) conn = co_await detail::PoolState::acquire(state_, Priority::reader, deadline, batch, &sent);
    // A new connection, or a pool that lends without a check: the statements go alone.
    if (conn && !sent) co_return co_await conn.pipeline(std::move(*batch));
    if (conn) shared = lane.adopt(std::move(conn), cost);
    Clock::duration took{};
    struct Leave {
      detail::Lane& lane;
      detail::Lane::Shared* shared;
      const std::vector<Query>& queries;
      Clock::duration cost;
      const Clock::duration& took;
      ~Leave() { lane.leave(shared, queries, cost, took); }
    } leave{lane, shared, *batch, cost, took};
    if (auto results = co_await shared->conn->shared_pipeline(*batch, state_->settings.check_timeout, &took))
      co_return std::move(*results);
    // The connection was dead (its check failed or went unanswered), or a prepared plan was
    // stale: the statements go out again.
    detail::give_up_past(deadline);
  }
}

asio::awaitable<std::pair<PooledConnection, std::vector<std::variant<Result, Error>>>> Pool::acquire_with(
    Priority priority, std::vector<Query> reads) const {
  const auto batch = std::make_shared<std::vector<Query>>(std::move(reads));
  const Clock::time_point deadline = acquire_deadline();
  for (;;) {
    bool sent = false;
    PooledConnection conn = co_await detail::PoolState::acquire(state_, priority, deadline, batch, &sent);
    conn->set_deadline(deadline_);
    if (!sent) {
      auto results = co_await conn.pipeline(std::move(*batch));
      co_return std::pair{std::move(conn), std::move(results)};
    }
    if (auto results = co_await conn->shared_pipeline(*batch, state_->settings.check_timeout))
      co_return std::pair{std::move(conn), std::move(*results)};
    // The check failed or went unanswered (the connection is dropped as it goes back), or a
    // prepared plan was stale: the reads go out again.
    conn.release();
    detail::give_up_past(deadline);
  }
}

std::size_t Pool::size() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

const PoolSettings& Pool::settings() const noexcept { return state_->settings; }

}  // namespace pg
