#include "http/runtime.hpp"

#include "report.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <exception>
#include <thread>
#include <vector>

namespace http {

namespace {

void work(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      detail::report(e.what());
    } catch (...) {
      detail::report("task failed");
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
  // A hint of 1: the context is run by one thread, which lets Asio skip waking others.
  for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  side_ = std::make_unique<asio::io_context>(1);
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::next() noexcept {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::run() {
  // The other contexts keep running while they have no work, until main() is done.
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<asio::io_context*> others;
  for (std::size_t i = 1; i < contexts_.size(); ++i) others.push_back(contexts_[i].get());
  others.push_back(side_.get());
  std::vector<Guard> idle_guards;
  for (asio::io_context* c : others) idle_guards.emplace_back(c->get_executor());
  std::vector<std::thread> threads;
  auto finish = [&] {
    for (auto& g : idle_guards) g.reset();
    for (auto& t : threads) t.join();
  };
  try {
    threads.reserve(others.size());
    for (asio::io_context* c : others) threads.emplace_back([c] { work(*c); });
  } catch (...) {
    stop();
    finish();
    throw;
  }
  work(main());
  finish();
}

void Runtime::stop() noexcept {
  for (auto& c : contexts_) c->stop();
  side_->stop();
}

}  // namespace http
