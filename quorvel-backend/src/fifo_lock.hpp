#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// An asynchronous lock that is handed to its waiters strictly in arrival order. A waiter is
// a suspended coroutine, not a blocked thread, so the lock may be held across co_await:
// that is its purpose. The intake holds it for the whole of each acting handler (database
// reads and writes, live-state changes, announcements), so that two handlers never interleave.
//
// On release the lock passes straight to the oldest waiter (nobody can barge in between)
// and that waiter is resumed on its own executor.
class FifoLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Releases early; the destructor then does nothing.
    void release() noexcept;
    bool owns() const noexcept { return lock_ != nullptr; }
    // Tells every ticket queued now that it will not get its turn: its wait ends at once,
    // refused. For a holder that found what all of them wait for is not to be had.
    void refuse_waiting() const;

   private:
    friend class FifoLock;
    explicit Guard(FifoLock* lock) noexcept : lock_(lock) {}
    FifoLock* lock_ = nullptr;
  };

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // The lock at once when it is free and nobody waits; else an empty guard.
  Guard try_acquire();

  // A place in the queue, taken when called, for a holder that runs on `executor`: Ticket::wait,
  // co_awaited by a coroutine on that executor, completes there once every earlier caller has
  // released the lock. Holders that follow one another on one thread then hand the lock over
  // without waking another.
  //
  // A ticket never keeps a turn it does not take: one withdrawn (its wait's deadline passed,
  // the holder refused it, or it was dropped before its wait ended) passes its turn on as
  // soon as the turn comes, and one dropped once its turn came, before its wait took it,
  // passes it on then.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // The lock, or an empty guard when the ticket was withdrawn first: `deadline` passed
    // (then the ticket is withdrawn), or the holder refused it (refused() tells).
    boost::asio::awaitable<Guard> wait(std::chrono::steady_clock::time_point deadline =
                                           std::chrono::steady_clock::time_point::max());
    bool refused() const noexcept;
    struct State;

   private:
    friend class FifoLock;
    Ticket() = default;
    std::shared_ptr<State> state_;
  };
  Ticket queue(const boost::asio::any_io_executor& executor);

  // Moves when a holder takes the lock and when it lets it go (by two when it hands it to the
  // next), so it is odd while the lock is held: the same even value seen twice means that
  // nobody held the lock between the two looks.
  std::uint64_t turns() const noexcept { return turns_.load(); }

 private:
  void enqueue(std::shared_ptr<Ticket::State> ticket);
  void unlock() noexcept;
  void refuse_waiting();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::atomic<std::uint64_t> turns_ = 0;  // written under mutex_
  std::deque<std::shared_ptr<Ticket::State>> waiters_;
};
