#pragma once
// The worker threads. Each runs an io_context of its own: a connection's coroutine, its
// socket and its timers stay on one thread, so a completion resumes the coroutine where it
// happened instead of waking another thread to take it over.
//
//   http::Runtime runtime(threads);  // the count is the application's to choose
//   http::Server server(runtime, std::move(router));
//   asio::co_spawn(runtime.main(), server.serve(), ...);
//   runtime.run();
//
// Work may cross contexts (a pooled database connection, a broadcast): every io_context is
// safe to post to from any thread; only its own thread runs its handlers.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace http {

namespace asio = boost::asio;

class Runtime {
 public:
  // `threads` contexts (at least one), each for one thread.
  explicit Runtime(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context of the thread that calls run().
  asio::io_context& main() noexcept { return *contexts_.front(); }
  // The contexts in turn: where each new connection is served.
  asio::io_context& next() noexcept;
  unsigned size() const noexcept { return static_cast<unsigned>(contexts_.size()); }
  // A context on a thread of its own that next() never gives, for short work that many
  // connections wait for: a completion there is handled as it comes, not after the handlers
  // a worker thread has ready (the answers it is writing to its connections).
  asio::io_context& side() noexcept { return *side_; }

  // Runs every context, main() on the calling thread and each other one (side() among them)
  // on a thread of its own. Returns when main() runs out of work (the others then finish
  // theirs) or after stop(). An exception escaping a task is written to standard error and
  // its thread runs on.
  void run();
  void stop() noexcept;

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::unique_ptr<asio::io_context> side_;
  std::atomic<unsigned> next_{0};
};

}  // namespace http
