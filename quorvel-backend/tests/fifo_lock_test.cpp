// The FIFO lock that serialises the intake's acting handlers (fifo_lock.hpp).

#include "fifo_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The lock as the intake's handlers take it: at once when it is free, else in a turn queued
// for the caller's executor.
asio::awaitable<FifoLock::Guard> take(FifoLock& lock) {
  if (FifoLock::Guard free = lock.try_acquire(); free.owns()) co_return free;
  FifoLock::Ticket turn = lock.queue(co_await asio::this_coro::executor);
  co_return co_await turn.wait();
}

TEST(FifoLock, GrantsInArrivalOrderAndHoldsAcrossWaits) {
  asio::io_context ioc;
  FifoLock lock;
  std::vector<int> order;
  int holders = 0;
  int most_holders = 0;
  std::vector<std::uint64_t> turns_seen_held;

  auto user = [&](int n) -> asio::awaitable<void> {
    auto guard = co_await take(lock);
    ++holders;
    most_holders = std::max(most_holders, holders);
    order.push_back(n);
    turns_seen_held.push_back(lock.turns());
    // Waiting while holding is the point of the lock: nobody else may get in meanwhile.
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    --holders;
  };
  for (int n = 0; n < 10; ++n) asio::co_spawn(ioc, user(n), asio::detached);
  ioc.run();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(most_holders, 1);
  // Odd while held, each holder its own count, and back to even once free.
  EXPECT_EQ(turns_seen_held, (std::vector<std::uint64_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
  EXPECT_EQ(lock.turns(), 20u);
  EXPECT_TRUE(lock.try_acquire().owns()) << "free, with nobody waiting";
}

TEST(FifoLock, SerialisesCoroutinesOnManyThreads) {
  asio::thread_pool pool(8);
  FifoLock lock;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  long counter = 0;  // guarded only by the lock: a data race shows up under the sanitizers

  auto user = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await take(lock);
      if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
      const long before = counter;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // may resume elsewhere
      counter = before + 1;
      holders.fetch_sub(1);
    }
    done.fetch_add(1);
  };
  // Each on a strand of its own, as a ticket's turn comes on the executor it was queued for.
  for (int n = 0; n < 32; ++n) asio::co_spawn(asio::make_strand(pool), user(), asio::detached);
  pool.join();

  EXPECT_EQ(done.load(), 32);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 32 * 50);
}

// Callers on several threads that take the lock where they are when it is free and else
// queue for a turn on one thread (as the intake's handlers do) hold it one at a time, in the
// order in which they asked; every turn runs on that thread.
TEST(FifoLock, TurnsQueuedForOneThreadKeepTheOrderOfAsking) {
  asio::thread_pool callers(4);
  asio::io_context turns_ctx;
  auto work = asio::make_work_guard(turns_ctx);
  std::thread turns_thread([&] { turns_ctx.run(); });
  FifoLock lock;
  std::mutex mu;
  std::vector<int> asked, held;
  std::atomic<int> holders{0}, overlaps{0}, off_thread{0}, done{0};

  auto hold = [&](int n) {
    if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::lock_guard l(mu);
    held.push_back(n);
  };
  auto release_after_a_while = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 200us);
    co_await t.async_wait(asio::use_awaitable);
    holders.fetch_sub(1);
    done.fetch_add(1);
  };
  for (int n = 0; n < 40; ++n) {
    asio::post(callers, [&, n] {
      // Asking and recording the order of asking happen together.
      std::unique_lock l(mu);
      FifoLock::Guard guard = lock.try_acquire();
      asked.push_back(n);
      if (guard.owns()) {
        l.unlock();
        asio::co_spawn(
            callers,
            [&, n, g = std::move(guard)]() mutable -> asio::awaitable<void> {
              hold(n);
              co_await release_after_a_while();
              g.release();
            },
            asio::detached);
        return;
      }
      FifoLock::Ticket turn = lock.queue(turns_ctx.get_executor());
      l.unlock();
      asio::co_spawn(
          turns_ctx,
          [&, n, turn = std::move(turn)]() mutable -> asio::awaitable<void> {
            FifoLock::Guard g = co_await turn.wait();
            if (!turns_ctx.get_executor().running_in_this_thread()) off_thread.fetch_add(1);
            hold(n);
            co_await release_after_a_while();
          },
          asio::detached);
    });
  }
  for (int i = 0; i < 2000 && done < 40; ++i) std::this_thread::sleep_for(1ms);
  callers.join();
  work.reset();
  turns_thread.join();

  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(off_thread.load(), 0);
  EXPECT_EQ(held, asked);
  EXPECT_TRUE(lock.try_acquire().owns()) << "free, with nobody waiting";
}

TEST(FifoLock, ReleasedWhenTheHolderFails) {
  asio::io_context ioc;
  FifoLock lock;
  bool second_ran = false;
  auto failing = [&]() -> asio::awaitable<void> {
    auto guard = co_await take(lock);
    co_await asio::post(ioc, asio::use_awaitable);
    throw std::runtime_error("handler failed");
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto guard = co_await take(lock);
    second_ran = true;
  };
  asio::co_spawn(ioc, failing(), [](std::exception_ptr) {});
  asio::co_spawn(ioc, second(), asio::detached);
  ioc.run();
  EXPECT_TRUE(second_ran);
}

// Two tickets queued behind a holder on one thread, and what became of them.
struct Tickets {
  asio::io_context ioc;
  FifoLock lock;
  FifoLock::Guard holder = lock.try_acquire();
  std::optional<FifoLock::Ticket> a{lock.queue(ioc.get_executor())};
  std::optional<FifoLock::Ticket> b{lock.queue(ioc.get_executor())};
  std::vector<std::string> log;

  // Waits for `ticket`'s turn and logs how the wait ended; a turn taken is held until the
  // coroutine ends.
  void wait(const char* name, std::optional<FifoLock::Ticket>& ticket,
            std::chrono::steady_clock::duration within = std::chrono::hours(1)) {
    auto waiting = [this, name, &ticket, within]() -> asio::awaitable<void> {
      FifoLock::Guard g = co_await ticket->wait(std::chrono::steady_clock::now() + within);
      log.push_back(std::string(name) + (g.owns() ? " held" : ticket->refused() ? " refused" : " timed out"));
    };
    asio::co_spawn(ioc, waiting, asio::detached);
  }
  // Runs what is ready, and the timers due within a few milliseconds.
  void settle() {
    ioc.restart();
    ioc.run_for(20ms);
  }
};

// A ticket never keeps a turn it does not take: dropped before its turn or once its turn came,
// withdrawn at its deadline, or refused by the holder, it passes its turn on, and the lock ends
// free with nobody waiting.
TEST(FifoLock, ATicketThatDoesNotTakeItsTurnPassesItOn) {
  struct Case {
    const char* name;
    void (*script)(Tickets&);
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"dropped before its turn",
       [](Tickets& t) {
         t.wait("b", t.b);
         t.a.reset();
         t.holder.release();
       },
       {"b held"}},
      {"dropped once its turn came, before taking it",
       [](Tickets& t) {
         t.wait("b", t.b);
         t.holder.release();
         t.settle();
         t.a.reset();
       },
       {"b held"}},
      {"a later ticket dropped behind it",
       [](Tickets& t) {
         t.wait("a", t.a);
         t.b.reset();
         t.holder.release();
       },
       {"a held"}},
      {"withdrawn at its deadline",
       [](Tickets& t) {
         t.wait("a", t.a, 1ms);
         t.wait("b", t.b);
         t.settle();
         t.holder.release();
       },
       {"a timed out", "b held"}},
      {"refused by the holder, with a ticket queued after the refusal served",
       [](Tickets& t) {
         t.wait("a", t.a);
         t.wait("b", t.b);
         t.settle();
         t.holder.refuse_waiting();
         t.settle();
         std::optional<FifoLock::Ticket> c{t.lock.queue(t.ioc.get_executor())};
         t.wait("c", c);
         t.holder.release();
         t.settle();
       },
       {"a refused", "b refused", "c held"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tickets t;
    ASSERT_TRUE(t.holder.owns());
    c.script(t);
    t.settle();
    EXPECT_EQ(t.log, c.log);
    t.a.reset();
    t.b.reset();
    t.settle();
    EXPECT_TRUE(t.lock.try_acquire().owns());
  }
}

}  // namespace
