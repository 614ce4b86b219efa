#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace api::events {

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

   private:
    friend class FifoLock;
    explicit Guard(FifoLock* lock) noexcept : lock_(lock) {}
    FifoLock* lock_ = nullptr;
  };

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // Completes once every earlier caller has released the lock. Does not suspend when the
  // lock is free.
  boost::asio::awaitable<Guard> acquire();

  // Callers queued behind the holder (for tests).
  std::size_t waiting() const;

  // A suspended acquire: resume() posts its completion to the waiter's executor.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };

 private:
  void enqueue(std::unique_ptr<Waiter> waiter);
  void unlock() noexcept;

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace api::events
