#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

// Shared values behind blocking locks, for the live state that every request handler sees.
//
// A value is reached only through a callable that runs while the lock is held, so a lock can
// never be kept across a co_await: the callable runs to its end before the lock is released,
// and a callable that is itself a coroutine (returning an awaitable) is refused at compile time.
//
// Each value carries a rank; a thread may take a lock only while every lock it already holds
// has a lower rank. Debug builds check this, which rules out lock-order deadlocks.
namespace guarded {

namespace detail {

template <class R>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

template <class F, class... A>
using result_t = std::invoke_result_t<F, A...>;

template <class F, class... A>
constexpr void check_callable() {
  static_assert(!is_awaitable<std::remove_cvref_t<result_t<F, A...>>>::value,
                "a lock must not be held across a co_await: do the waiting outside");
}

#ifndef NDEBUG
// Highest rank held by this thread, as a stack of ranks kept in the guards' locals.
inline thread_local int held_rank = 0;
#endif

// Records that this thread takes a lock of `rank` for as long as it lives.
class RankGuard {
 public:
  explicit RankGuard([[maybe_unused]] int rank) {
#ifndef NDEBUG
    assert(rank > held_rank && "live-state locks taken out of order");
    previous_ = held_rank;
    held_rank = rank;
#endif
  }
  ~RankGuard() {
#ifndef NDEBUG
    held_rank = previous_;
#endif
  }
  RankGuard(const RankGuard&) = delete;
  RankGuard& operator=(const RankGuard&) = delete;

 private:
#ifndef NDEBUG
  int previous_ = 0;
#endif
};

}  // namespace detail

// A shared value behind a mutex. Copies share the value.
template <class T, int Rank>
class Mutex {
 public:
  Mutex() : Mutex(T{}) {}
  explicit Mutex(T value) : box_(std::make_shared<Box>(std::move(value))) {}

  // Runs f(T&) with the mutex held and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) const {
    detail::check_callable<F, T&>();
    detail::RankGuard rank(Rank);
    std::lock_guard lock(box_->mutex);
    return std::forward<F>(f)(box_->value);
  }

  T get() const {
    return with([](const T& v) { return v; });
  }
  void set(T value) const {
    with([&](T& v) { v = std::move(value); });
  }

 private:
  struct Box {
    explicit Box(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
  };
  std::shared_ptr<Box> box_;
};

// A shared value behind a reader-writer lock. Copies share the value.
template <class T, int Rank>
class RwLock {
 public:
  RwLock() : RwLock(T{}) {}
  explicit RwLock(T value) : box_(std::make_shared<Box>(std::move(value))) {}

  // Runs f(const T&) under the read lock; readers do not exclude each other.
  template <class F>
  decltype(auto) read(F&& f) const {
    detail::check_callable<F, const T&>();
    detail::RankGuard rank(Rank);
    std::shared_lock lock(box_->mutex);
    return std::forward<F>(f)(std::as_const(box_->value));
  }

  // Runs f(T&) under the write lock.
  template <class F>
  decltype(auto) write(F&& f) const {
    detail::check_callable<F, T&>();
    detail::RankGuard rank(Rank);
    std::unique_lock lock(box_->mutex);
    box_->version.fetch_add(1, std::memory_order_release);
    return std::forward<F>(f)(box_->value);
  }

  // How many writes the value has had (one counts from the moment it begins). It does not
  // change while a read lock is held, so a reader that kept what it made of the value under
  // one version can use it again while the version stays the same, without the lock.
  std::uint64_t version() const noexcept { return box_->version.load(std::memory_order_acquire); }

  T get() const {
    return read([](const T& v) { return v; });
  }
  void set(T value) const {
    write([&](T& v) { v = std::move(value); });
  }

 private:
  struct Box {
    explicit Box(T v) : value(std::move(v)) {}
    std::shared_mutex mutex;
    T value;
    std::atomic<std::uint64_t> version = 0;
  };
  std::shared_ptr<Box> box_;
};

}  // namespace guarded
