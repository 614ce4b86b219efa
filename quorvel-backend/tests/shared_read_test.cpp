// Reads under way shared by the answers that ask for the same key meanwhile, on any thread.

#include "api/read/shared_read.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api::read::SharedRead;

// A read that takes long enough for every answer of a test to ask for it meanwhile.
asio::awaitable<std::string> slow_read(std::atomic<int>& runs, std::string value) {
  ++runs;
  asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
  co_await t.async_wait(asio::use_awaitable);
  if (value.empty()) throw std::runtime_error("read failed");
  co_return value;
}

// Runs `per_thread` answers (coroutines made by `answer()`) on each of `threads` contexts, each
// context on a thread of its own; returns once all are done.
template <class Answer>
void answer_on_threads(int threads, int per_thread, const Answer& answer) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::jthread> runners;
  for (int t = 0; t < threads; ++t) {
    contexts.push_back(std::make_unique<asio::io_context>());
    for (int i = 0; i < per_thread; ++i) asio::co_spawn(*contexts.back(), answer(), asio::detached);
    runners.emplace_back([&ctx = *contexts.back()] { ctx.run(); });
  }
}

TEST(SharedRead, AnswersOnEveryThreadShareOneReadAndResumeOnTheirOwn) {
  SharedRead<int, std::string> reads;
  std::atomic<int> runs = 0;
  std::mutex m;
  std::vector<std::shared_ptr<const std::string>> got;
  int on_other_thread = 0;
  auto answer = [&]() -> asio::awaitable<void> {
    const auto here = std::this_thread::get_id();
    auto run = [&runs] { return slow_read(runs, "row"); };
    std::shared_ptr<const std::string> value = co_await reads.get(1, run);
    std::lock_guard lock(m);
    got.push_back(value);
    if (std::this_thread::get_id() != here) ++on_other_thread;
  };
  answer_on_threads(3, 4, answer);
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(got.size(), 12u);
  for (const auto& v : got) {
    EXPECT_EQ(v.get(), got[0].get());
    EXPECT_EQ(*v, "row");
  }
  EXPECT_EQ(on_other_thread, 0);

  // Nothing is kept once the read is done: the next answer reads anew.
  asio::io_context again;
  asio::co_spawn(again, answer(), asio::detached);
  again.run();
  EXPECT_EQ(runs, 2);
}

TEST(SharedRead, AReadRunsWhereItsFirstAnswerSaysAndEveryAnswerResumesOnItsOwnThread) {
  SharedRead<int, std::string> reads;
  std::atomic<int> runs = 0;
  asio::io_context side;
  std::thread::id read_on;
  auto run = [&] {
    read_on = std::this_thread::get_id();
    return slow_read(runs, "row");
  };
  std::atomic<int> answered = 0, on_other_thread = 0;
  auto answer = [&]() -> asio::awaitable<void> {
    const auto here = std::this_thread::get_id();
    EXPECT_EQ(*co_await reads.get(1, run, side.get_executor()), "row");
    ++answered;
    if (std::this_thread::get_id() != here) ++on_other_thread;
  };
  std::thread::id side_thread;
  {
    auto guard = asio::make_work_guard(side);
    std::jthread side_runner([&] {
      side_thread = std::this_thread::get_id();
      side.run();
    });
    answer_on_threads(2, 3, answer);
    guard.reset();
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(answered, 6);
  EXPECT_EQ(on_other_thread, 0);
  EXPECT_EQ(read_on, side_thread);
}

TEST(SharedRead, EachKeyHasItsOwnReadAndItsFailureReachesAllWhoShareIt) {
  SharedRead<int, std::string> reads;
  std::atomic<int> runs = 0;
  std::vector<std::string> got(5);
  auto answer = [&](int key, int i) -> asio::awaitable<void> {
    auto run = [&runs, key] { return slow_read(runs, key == 1 ? "one" : ""); };
    try {
      got[i] = *co_await reads.get(key, run);
    } catch (const std::runtime_error& e) {
      got[i] = e.what();
    }
  };
  asio::io_context ctx;
  // Asked for in turns: a read of another key begun meanwhile does not keep the next answer
  // from sharing the first.
  for (int i = 0; i < 5; ++i) asio::co_spawn(ctx, answer(i % 2 ? 2 : 1, i), asio::detached);
  ctx.run();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "read failed", "one", "read failed", "one"}));
}

}  // namespace
