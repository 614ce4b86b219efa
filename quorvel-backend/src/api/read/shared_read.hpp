#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace api::read {

// The time by which SharedRead begins a read halfway: the steady clock and Asio's timers. A
// test gives its own, which it moves on and whose timers it fires itself.
struct SteadyTime {
  using duration = std::chrono::steady_clock::duration;
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  // Calls `f` on `ex` once `d` has passed, unless the timer is gone by then.
  class Timer {
   public:
    template <class F>
    Timer(const boost::asio::any_io_executor& ex, duration d, F f) : timer_(ex, d) {
      timer_.async_wait([f = std::move(f)](const boost::system::error_code& ec) {
        if (!ec) f();
      });
    }

   private:
    boost::asio::steady_timer timer_;
  };
};

// Given to a read's `run` that takes it, to call once the database has answered the read
// (before its rows are decoded), so that a read begun again then (SharedRead::Again) overlaps
// the decoding and the answers' writing. On any thread; only the first call counts.
using Answered = std::function<void()>;

// run(answered), or run() when `run` does not take it.
template <class Run>
auto run_read(Run& run, const Answered& answered) {
  if constexpr (std::is_invocable_v<Run&, const Answered&>)
    return run(answered);
  else
    return run();
}

// Reads under way that the answers beginning meanwhile, on any thread, share rather than each
// send the same statements: one read of a key at a time, so that the database answers one
// read while the worker threads write the answers of the one before. An answer shares only a
// read of the same key, which names what it reads and a count that moves with every write the
// read could see, so that it gets what its own read would have got. The read's outcome, an
// exception included, is given to every answer that shares it. The read runs as a coroutine
// of its own, so that no answer's end cuts it short for the others, on the executor the
// answer that begins it names; the answers of each thread are woken together, on their thread.
//
// A read that many answers shared may be begun again (see `Again`) once the database has
// answered it (Answered), else as it ends: their clients tend to ask again at once, and the
// database then reads while the rows are decoded and the answers written, rather than wait for
// the first of those requests. The read begun again is put under way as the first ends, before
// its answers are woken, and is shared by the answers that join it; none is kept after it ends.
// A read begun again after a slow one is begun again itself halfway through it (halfway_from):
// the database then reads two of the key at once, though answers join only the older.
template <class Key, class Outcome, class Time = SteadyTime>
class SharedRead {
  struct ThreadWaiters;
  using duration = typename Time::duration;

 public:
  // The key of a read of what the read of `ended` reads, begun now; nullopt when such a read
  // may not be shared now, or is not worth beginning. Given, a read that at least
  // `read_again_after` answers shared is begun again under that key, unless one of that key is
  // under way as it ends.
  using Again = std::function<std::optional<Key>(const Key& ended)>;
  static constexpr std::size_t read_again_after = 8;
  // A read begun again after one that took at least this long to be answered is begun again
  // itself halfway through the time the latest answered read of the key took, should it and
  // the read before it have had at least `read_again_after` answers between them: the next
  // read is then half done by the time its answers come back, and the database answers two
  // reads of the key at once. A read that the database answers in less is over before the
  // answers it served can have been written and asked for again, so a read begun halfway
  // through it would end with no one to share it.
  static constexpr duration halfway_from = std::chrono::milliseconds(3);

  SharedRead() = default;
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  // A read joined by an answer that awaits its outcome later (SharedRead::join), on the thread
  // that joined it.
  class Joined {
   public:
    // The read's outcome; rethrows what the read threw, or what kept it from starting.
    boost::asio::awaitable<std::shared_ptr<const Outcome>> outcome() const {
      if (!waiters_->done) co_await waiters_->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::shared_ptr<const Done> done = waiters_->done;
      if (done->thrown) std::rethrow_exception(done->thrown);
      const Outcome* value = &*done->value;
      co_return std::shared_ptr<const Outcome>(std::move(done), value);
    }

   private:
    friend class SharedRead;
    explicit Joined(std::shared_ptr<ThreadWaiters> w) : waiters_(std::move(w)) {}
    std::shared_ptr<ThreadWaiters> waiters_;
  };

  // The outcome of the read of `key` under way, or of `run()` (an awaitable of Outcome),
  // begun now on `where` (when empty, on this coroutine's executor) when none of `key` is
  // under way. Rethrows what the read threw, or what kept it from starting. `again`, when
  // given, is kept with a read begun now (as Again says). The object must outlive the read,
  // and so must what `again` refers to. Pass `run` as a named object, not a lambda made in the
  // co_await (GCC 12: see orm/query.hpp).
  template <class Run>
  boost::asio::awaitable<std::shared_ptr<const Outcome>> get(Key key, Run run, boost::asio::any_io_executor where = {},
                                                             Again again = {}) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    const Joined joined = join(std::move(key), std::move(run), ex, where, std::move(again));
    co_return co_await joined.outcome();
  }

  // As get(), but returns once the read is joined or begun (the read starts when the caller
  // next waits), so that the caller may read something else before it awaits the outcome, on
  // `ex`, the caller's executor.
  template <class Run>
  Joined join(Key key, Run run, const boost::asio::any_io_executor& ex, boost::asio::any_io_executor where = {},
              Again again = {}) {
    std::shared_ptr<Read> begun;
    std::shared_ptr<ThreadWaiters> waiters = enter(std::move(key), ex, begun, std::move(again));
    if (begun) {
      // Answers on other threads may have joined the read already. Should it not start (a
      // copy of `run` or an allocation throws, the executor refuses it), it ends here with
      // that failure, for them and for this answer, rather than stay under way for ever.
      try {
        boost::asio::co_spawn(where ? where : ex, finish(begun, std::move(run)), boost::asio::detached);
      } catch (...) {
        end(begun, Done{std::nullopt, std::current_exception()});
      }
    }
    return Joined(std::move(waiters));
  }

 private:
  struct Done {
    std::optional<Outcome> value;
    std::exception_ptr thrown;
  };
  // The answers on one thread that wait for the same read.
  struct ThreadWaiters {
    explicit ThreadWaiters(const boost::asio::any_io_executor& ex)
        : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    boost::asio::steady_timer wake;  // cancelled once `done` is set, on its thread
    std::shared_ptr<const Done> done;
  };
  using Threads = std::vector<std::pair<std::thread::id, std::shared_ptr<ThreadWaiters>>>;
  struct Read {
    Read(Key k, Again a, duration t = {}, std::shared_ptr<Read> b = {})
        : key(std::move(k)), again(std::move(a)), took(t), before(std::move(b)) {}
    const Key key;
    const Again again;
    // Of the read it was begun again after: how long the latest read of the key took to be
    // answered then, and the read itself until this one is halfway through or ends (under
    // mutex_).
    const duration took;
    std::shared_ptr<Read> before;
    duration answered_in{};  // under mutex_: once it was answered
    Threads threads;          // under mutex_
    std::size_t answers = 0;  // under mutex_: the answers that shared it
    bool over = false;        // under mutex_: ended, or never to be under way
    // Written once, by whoever ends the read, before the waiters are woken: handing it out
    // then takes no allocation that could fail.
    Done done;
  };

  // This thread's waiters for the read of `key` under way; `begun` is set to the read to begin
  // when none was. A new read is published last, so that a throw before leaves none under way.
  std::shared_ptr<ThreadWaiters> enter(Key key, const boost::asio::any_io_executor& ex, std::shared_ptr<Read>& begun,
                                       Again again) {
    const auto here = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    auto read = find(key);
    std::shared_ptr<Read> fresh;
    if (read == under_way_.end()) fresh = std::make_shared<Read>(std::move(key), std::move(again));
    Read& joined = fresh ? *fresh : **read;
    ++joined.answers;
    for (auto& [id, t] : joined.threads)
      if (id == here) return t;
    auto waiters = std::make_shared<ThreadWaiters>(ex);
    joined.threads.emplace_back(here, waiters);
    if (fresh) {
      under_way_.push_back(fresh);
      begun = std::move(fresh);
    }
    return waiters;
  }

  typename std::vector<std::shared_ptr<Read>>::iterator find(const Key& key) {
    return std::find_if(under_way_.begin(), under_way_.end(), [&](const auto& r) { return r->key == key; });
  }

  // Runs the read and ends it with its outcome; begins it again (Again) halfway (see
  // halfway_from), else once the database has answered it, when `run` says so (Answered), else
  // as it ends. `answered` may be called on another thread than the one this runs on, where the
  // halfway timer's handler runs: `asked` lets only one of them begin the read again.
  template <class Run>
  boost::asio::awaitable<void> finish(std::shared_ptr<Read> read, Run run) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    const auto began = Time::now();
    std::shared_ptr<Read> again;
    std::atomic<bool> asked = false;
    const Answered answered = [&] {
      const duration took = Time::now() - began;
      {
        std::lock_guard lock(mutex_);
        if (read->answered_in == duration{}) read->answered_in = took;
      }
      if (!asked.exchange(true)) again = begin_again(next_read(read, took), run, ex);
    };
    // Called by the timer's handler, on this thread, while `*halfway` is set: it may run once
    // this frame is gone. Only a read begun again after a slow one has it.
    std::shared_ptr<std::function<void()>> halfway;
    std::optional<typename Time::Timer> timer;
    if (read->took >= halfway_from) {
      halfway = std::make_shared<std::function<void()>>([&] {
        if (asked) return;
        std::shared_ptr<Read> next = next_read_halfway(read);
        if (next && !asked.exchange(true)) again = begin_again(std::move(next), run, ex);
      });
      timer.emplace(ex, read->took / 2, [halfway] {
        if (*halfway) (*halfway)();
      });
    }
    Done outcome;
    try {
      Outcome value = co_await run_read(run, answered);
      outcome.value.emplace(std::move(value));
    } catch (...) {
      outcome.thrown = std::current_exception();
    }
    if (halfway) *halfway = nullptr;
    timer.reset();
    if (!outcome.thrown) answered();
    end(read, std::move(outcome), again);
  }

  // `again` begun on `ex`, not yet under way: end() puts it there in the place of the read it
  // follows. Null when it is null, or cannot begin.
  template <class Run>
  std::shared_ptr<Read> begin_again(std::shared_ptr<Read> again, const Run& run,
                                    const boost::asio::any_io_executor& ex) {
    if (!again) return nullptr;
    try {
      boost::asio::co_spawn(ex, finish(again, run), boost::asio::detached);
    } catch (...) {
      return nullptr;  // whatever began of it ends with no one waiting
    }
    return again;
  }

  // The read to begin again after `ended`, which was answered in `took`, not yet under way;
  // null when it is not to be (as Again says), or cannot be made: a read not begun again is no
  // failure of the one that ended.
  std::shared_ptr<Read> next_read(const std::shared_ptr<Read>& ended,
                                  duration took) noexcept {
    try {
      {
        std::lock_guard lock(mutex_);
        if (ended->over || ended->answers < read_again_after) return nullptr;
      }
      return again_read(ended, took);
    } catch (...) {
      return nullptr;
    }
  }

  // As next_read(), halfway through `read`, which is under way or is to be put there as the
  // read before it ends: counting the answers of both, for the clients of the one before may
  // have yet to ask again as it has only just ended. The read begun then carries the time of
  // the one before, when that was answered, so that the next halfway follows the database's
  // pace rather than that of the read the chain began with.
  std::shared_ptr<Read> next_read_halfway(const std::shared_ptr<Read>& read) noexcept {
    try {
      duration took = read->took;
      {
        std::lock_guard lock(mutex_);
        const std::shared_ptr<Read> before = std::exchange(read->before, {});
        if (read->over || read->answers + (before ? before->answers : 0) < read_again_after) return nullptr;
        if (before && before->answered_in != duration{}) took = before->answered_in;
      }
      return again_read(read, took);
    } catch (...) {
      return nullptr;
    }
  }

  // A read of what `after` reads, begun now, as its Again says; null when it says none.
  std::shared_ptr<Read> again_read(const std::shared_ptr<Read>& after, duration took) {
    if (!after->again) return nullptr;
    std::optional<Key> key = after->again(after->key);
    if (!key) return nullptr;
    return std::make_shared<Read>(std::move(*key), after->again, took, after);
  }

  // Takes `read` off the reads under way and hands `outcome` to each thread's waiters, on their
  // own threads; does nothing when it was ended already, so that the first outcome stands.
  // `again`, when given and not ended yet, is put under way in its place unless a read of its
  // key is under way already; it is reset when it is not.
  void end(const std::shared_ptr<Read>& read, Done outcome, std::shared_ptr<Read>& again) {
    Threads threads;
    {
      std::lock_guard lock(mutex_);
      // A read begun again that is not put under way is over too: no one will wait for it, so
      // it begins none again.
      auto drop = [&again] {
        if (again) again->over = true;
        again.reset();
      };
      read->before.reset();
      if (read->over) {
        drop();
        return;
      }
      read->over = true;
      auto found = std::find(under_way_.begin(), under_way_.end(), read);
      if (found == under_way_.end()) {  // begun again, but not put under way: no one waits
        drop();
        return;
      }
      const auto other = again ? find(again->key) : under_way_.end();
      if (again && !again->over && (other == found || other == under_way_.end())) {
        *found = again;  // in the ended read's place: this takes no allocation
      } else {
        under_way_.erase(found);
        drop();
      }
      threads = std::move(read->threads);
    }
    read->done = std::move(outcome);
    const std::shared_ptr<const Done> done(read, &read->done);
    for (auto& [id, t] : threads)
      boost::asio::post(t->wake.get_executor(), [t, done] {
        t->done = done;
        t->wake.cancel();
      });
  }
  void end(const std::shared_ptr<Read>& read, Done outcome) {
    std::shared_ptr<Read> none;
    end(read, std::move(outcome), none);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Read>> under_way_;  // under mutex_: one per key
};

}  // namespace api::read
