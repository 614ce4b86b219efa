#include "fifo_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace asio = boost::asio;

FifoLock::Guard& FifoLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void FifoLock::Guard::release() noexcept {
  if (lock_) std::exchange(lock_, nullptr)->unlock();
}

FifoLock::Guard FifoLock::try_acquire() {
  std::lock_guard lock(mutex_);
  // Ownership is handed over directly on release, so a free lock has no waiters.
  if (std::exchange(held_, true)) return Guard();
  ++turns_;
  return Guard(this);
}

// A ticket's timer is touched only on its executor, where the grant and the refusal are
// posted; its phase is also moved by the ticket's destructor, which may run on another thread.
struct FifoLock::Ticket::State {
  enum Phase { waiting, granted, taken, withdrawn };

  State(FifoLock& l, const asio::any_io_executor& ex) : lock(l), wake(ex, asio::steady_timer::time_point::max()) {}

  // Moves the phase from `from` to `to`; false when it was not `from`.
  bool move(Phase from, Phase to) noexcept {
    int expected = from;
    return phase.compare_exchange_strong(expected, to);
  }

  // The turn came, on the ticket's executor: a waiting ticket is woken; a withdrawn one
  // passes the turn on at once.
  void turn_came() {
    if (move(waiting, granted))
      wake.cancel();
    else
      lock.unlock();
  }

  // On the ticket's executor: a waiting ticket is withdrawn and woken.
  void refuse() {
    if (!move(waiting, withdrawn)) return;
    was_refused = true;
    wake.cancel();
  }

  FifoLock& lock;
  asio::steady_timer wake;  // cancelled when the turn comes or the ticket is refused
  std::atomic<int> phase = waiting;
  bool was_refused = false;  // on the executor
};

namespace {

// The turn of a queued ticket, or its refusal, posted to the ticket's executor.
void post_turn(const std::shared_ptr<FifoLock::Ticket::State>& ticket) {
  asio::post(ticket->wake.get_executor(), [s = ticket] { s->turn_came(); });
}
void post_refusal(const std::shared_ptr<FifoLock::Ticket::State>& ticket) {
  asio::post(ticket->wake.get_executor(), [s = ticket] { s->refuse(); });
}

}  // namespace

FifoLock::Ticket FifoLock::queue(const asio::any_io_executor& executor) {
  Ticket t;
  t.state_ = std::make_shared<Ticket::State>(*this, executor);
  enqueue(t.state_);
  return t;
}

FifoLock::Ticket::~Ticket() {
  if (!state_) return;
  // Still waiting: the turn goes on when it comes. Come and not taken: it goes on now.
  if (!state_->move(State::waiting, State::withdrawn) && state_->move(State::granted, State::taken))
    state_->lock.unlock();
}

asio::awaitable<FifoLock::Guard> FifoLock::Ticket::wait(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  if (s.phase == State::waiting) {
    s.wake.expires_at(deadline);
    co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (s.move(State::granted, State::taken)) co_return Guard(&s.lock);
  s.move(State::waiting, State::withdrawn);  // the deadline passed first
  co_return Guard();
}

bool FifoLock::Ticket::refused() const noexcept { return state_->was_refused; }

void FifoLock::Guard::refuse_waiting() const {
  if (lock_) lock_->refuse_waiting();
}

void FifoLock::refuse_waiting() {
  std::lock_guard lock(mutex_);
  for (const auto& w : waiters_) post_refusal(w);
}

void FifoLock::enqueue(std::shared_ptr<Ticket::State> ticket) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(ticket));
      return;
    }
    held_ = true;  // released between the caller's try_acquire and now
    ++turns_;
  }
  post_turn(ticket);
}

void FifoLock::unlock() noexcept {
  std::shared_ptr<Ticket::State> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      ++turns_;
      return;
    }
    turns_ += 2;
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock stays held: it now belongs to `next`, which resumes on its own executor.
  post_turn(next);
}
