/*
 * Passes one lock from coroutine to coroutine in arrival order. A caller that finds it taken
 * leaves a Waiter in the queue; unlock pops the oldest and resumes it with held_ still true, so
 * the Guard built afterwards adopts a lock that is already its own. The mutex covers only the
 * short changes to held_, turns_ and the queue, not a suspension.
 */
#include "api/events/fifo_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace api::events {

namespace asio = boost::asio;

namespace {

template <class Handler>
struct HeldWaiter final : FifoLock::Waiter {
  explicit HeldWaiter(Handler&& h) : handler(std::move(h)) {}
  void resume() override {
    // Fetched before the handler is moved from on the next line.
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

}  // namespace

FifoLock::Guard& FifoLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void FifoLock::Guard::release() noexcept {
  // lock_ is cleared first, so a second release does nothing.
  if (lock_) std::exchange(lock_, nullptr)->unlock();
}

asio::awaitable<FifoLock::Guard> FifoLock::acquire() {
  if (Guard free = try_acquire(); free.owns()) co_return free;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { enqueue(std::make_unique<HeldWaiter<decltype(handler)>>(std::move(handler))); },
      asio::use_awaitable);
  co_return Guard(this);
}

FifoLock::Guard FifoLock::try_acquire() {
  std::lock_guard lock(mutex_);
  // Ownership is handed over directly on release, so a free lock has no waiters.
  if (std::exchange(held_, true)) return Guard();
  // turns_ gains one when held_ changes and two on a handover, so its parity changes only with
  // held_.
  ++turns_;
  return Guard(this);
}

// A ticket's state is touched only on its executor: the grant is posted there.
struct FifoLock::Ticket::State {
  // With its expiry at the end of time the timer serves as a signal: cancelling it wakes the
  // waiter.
  State(FifoLock& l, const asio::any_io_executor& ex) : lock(l), granted_wake(ex, asio::steady_timer::time_point::max()) {}
  FifoLock& lock;
  asio::steady_timer granted_wake;  // cancelled when the lock is granted
  bool granted = false;
};

namespace {

struct TicketWaiter final : FifoLock::Waiter {
  explicit TicketWaiter(std::shared_ptr<FifoLock::Ticket::State> s) : state(std::move(s)) {}
  void resume() override {
    asio::post(state->granted_wake.get_executor(), [s = state] {
      // Set for a wait() that has not started yet: it finds the flag and skips the timer, since a
      // cancel does not affect later waits.
      s->granted = true;
      s->granted_wake.cancel();
    });
  }
  std::shared_ptr<FifoLock::Ticket::State> state;
};

}  // namespace

FifoLock::Ticket FifoLock::queue(const asio::any_io_executor& executor) {
  Ticket t;
  t.state_ = std::make_shared<Ticket::State>(*this, executor);
  // The place in line is taken here, not when wait() is called.
  enqueue(std::make_unique<TicketWaiter>(t.state_));
  return t;
}

asio::awaitable<FifoLock::Guard> FifoLock::Ticket::wait() {
  // as_tuple hands back the cancellation's error code as a value; without it the wake-up would
  // throw.
  if (!state_->granted) co_await state_->granted_wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Guard(&state_->lock);
}

void FifoLock::enqueue(std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    held_ = true;  // released between acquire's check and now
    ++turns_;
  }
  // Runs after the mutex is released, so no waiter code executes under it.
  waiter->resume();
}

void FifoLock::unlock() noexcept {
  std::unique_ptr<Waiter> next;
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
  next->resume();
}

std::size_t FifoLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace api::events
