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
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace api::read {

// Reads under way that the answers beginning meanwhile, on any thread, share rather than each
// send the same statements: one read of a key at a time, so that the database answers one
// read while the worker threads write the answers of the one before. An answer shares only a
// read of the same key, which names what it reads and a count that moves with every write the
// read could see, so that it gets what its own read would have got. The read's outcome, an
// exception included, is given to every answer that shares it. The read runs as a coroutine
// of its own, so that no answer's end cuts it short for the others, on the executor the
// answer that begins it names; the answers of each thread are woken together, on their thread.
template <class Key, class Outcome>
class SharedRead {
  struct ThreadWaiters;

 public:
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
  // under way. Rethrows what the read threw, or what kept it from starting. The object must
  // outlive the read. Pass `run` as a named object, not a lambda made in the co_await (GCC 12:
  // see orm/query.hpp).
  template <class Run>
  boost::asio::awaitable<std::shared_ptr<const Outcome>> get(Key key, Run run,
                                                             boost::asio::any_io_executor where = {}) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    const Joined joined = join(std::move(key), std::move(run), ex, where);
    co_return co_await joined.outcome();
  }

  // As get(), but returns once the read is joined or begun (the read starts when the caller
  // next waits), so that the caller may read something else before it awaits the outcome, on
  // `ex`, the caller's executor.
  template <class Run>
  Joined join(Key key, Run run, const boost::asio::any_io_executor& ex, boost::asio::any_io_executor where = {}) {
    std::shared_ptr<Read> begun;
    std::shared_ptr<ThreadWaiters> waiters = enter(std::move(key), ex, begun);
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
    explicit Read(Key k) : key(std::move(k)) {}
    const Key key;
    Threads threads;  // under mutex_
    // Written once, by whoever ends the read, before the waiters are woken: handing it out
    // then takes no allocation that could fail.
    Done done;
  };

  // This thread's waiters for the read of `key` under way; `begun` is set to the read to begin
  // when none was. A new read is published last, so that a throw before leaves none under way.
  std::shared_ptr<ThreadWaiters> enter(Key key, const boost::asio::any_io_executor& ex, std::shared_ptr<Read>& begun) {
    const auto here = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    auto read = std::find_if(under_way_.begin(), under_way_.end(), [&](const auto& r) { return r->key == key; });
    std::shared_ptr<Read> fresh;
    if (read == under_way_.end()) fresh = std::make_shared<Read>(std::move(key));
    Read& joined = fresh ? *fresh : **read;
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

  // Runs the read and ends it with its outcome.
  template <class Run>
  boost::asio::awaitable<void> finish(std::shared_ptr<Read> read, Run run) {
    Done outcome;
    try {
      Outcome value = co_await run();
      outcome.value.emplace(std::move(value));
    } catch (...) {
      outcome.thrown = std::current_exception();
    }
    end(read, std::move(outcome));
  }

  // Takes `read` off the reads under way and hands `outcome` to each thread's waiters, on their
  // own threads; does nothing when it was ended already, so that the first outcome stands.
  void end(const std::shared_ptr<Read>& read, Done outcome) {
    Threads threads;
    {
      std::lock_guard lock(mutex_);
      auto found = std::find(under_way_.begin(), under_way_.end(), read);
      if (found == under_way_.end()) return;
      under_way_.erase(found);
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

  std::mutex mutex_;
  std::vector<std::shared_ptr<Read>> under_way_;  // under mutex_: one per key
};

}  // namespace api::read
