// Reads under way shared by the answers that ask for the same key meanwhile, on any thread.

#include "api/read/since_intake.hpp"
#include "api/read/shared_read.hpp"
#include "api/reads_under_way.hpp"
#include "fifo_lock.hpp"

#include <http/response.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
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

// A read that is done at once.
asio::awaitable<std::string> quick_read(std::atomic<int>& runs, std::string value) {
  ++runs;
  co_return value;
}

constexpr const char* not_started = "the read could not start";

// An answer on a thread of its own that asks for key 1 while the answer on the test's thread
// is held between asking and the read's start: it joins the read published by then, or, when
// there was none yet, reads on its own ("theirs").
class Meanwhile {
 public:
  Meanwhile(SharedRead<int, std::string>& reads, asio::io_context& ctx) : reads_(reads), ctx_(ctx) {}

  void ask() {
    if (asked_) return;
    asked_ = true;
    asio::co_spawn(ctx_, answer(), asio::detached);
    std::jthread([this] { ctx_.poll(); }).join();  // asks, then waits or is done
  }
  bool asked() const { return asked_; }

  // What it was answered (the value or the failure's text), or nothing while it still waits.
  std::optional<std::string> got() {
    ctx_.restart();
    ctx_.run_for(2s);
    return got_;
  }

 private:
  asio::awaitable<void> answer() {
    auto run = [this] { return quick_read(runs_, "theirs"); };
    try {
      got_ = *co_await reads_.get(1, run);
    } catch (const std::runtime_error& e) {
      got_ = e.what();
    }
  }

  SharedRead<int, std::string>& reads_;
  asio::io_context& ctx_;  // run on a thread of its own while it asks
  std::atomic<int> runs_ = 0;
  bool asked_ = false;
  std::optional<std::string> got_;
};

// How a read fails before it starts: its copy or move number `fails_at` (the answer's own copy
// being the first) throws, or the executor that is to run it refuses it. Either lets
// `meanwhile` ask just before.
struct Failure {
  int fails_at = 0;
  bool refused = false;
};

struct RunThatFailsToMove {
  RunThatFailsToMove(int* moves, int fails_at, Meanwhile* meanwhile)
      : moves(moves), fails_at(fails_at), meanwhile(meanwhile) {}
  RunThatFailsToMove(const RunThatFailsToMove& o) : RunThatFailsToMove(o.moves, o.fails_at, o.meanwhile) { count(); }
  RunThatFailsToMove(RunThatFailsToMove&& o) : RunThatFailsToMove(o.moves, o.fails_at, o.meanwhile) { count(); }
  void count() const {
    if (++*moves != fails_at) return;
    meanwhile->ask();
    throw std::runtime_error(not_started);
  }
  asio::awaitable<std::string> operator()() const { co_return "mine"; }

  int* moves;
  int fails_at;
  Meanwhile* meanwhile;
};

// An executor that refuses the first work it is given, as one out of memory would, after
// letting `meanwhile` ask; otherwise the io_context's executor it wraps. (Asio's own cleanup
// must not fail: it runs the frames' destruction there.)
template <class Inner>
struct Refusing {
  Inner inner;
  Meanwhile* meanwhile;

  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(inner, p)) {
    return asio::query(inner, p);
  }
  template <class P>
  auto require(const P& p) const -> Refusing<std::decay_t<decltype(asio::require(inner, p))>> {
    return {asio::require(inner, p), meanwhile};
  }
  template <class F>
  void execute(F&& f) const {
    if (!meanwhile->asked()) {
      meanwhile->ask();
      throw std::runtime_error(not_started);
    }
    inner.execute(std::forward<F>(f));
  }
  friend bool operator==(const Refusing& a, const Refusing& b) noexcept { return a.inner == b.inner; }
  friend bool operator!=(const Refusing& a, const Refusing& b) noexcept { return !(a == b); }
};

// What the answers got when the read of key 1 failed so: the one that began it, the one that
// asked meanwhile (none when it never asked), and the next one, whose read gives "next".
struct FailedStart {
  std::string mine;
  std::optional<std::string> theirs;
  std::string next;
  int next_runs = 0;
};

FailedStart start_failing(Failure failure) {
  // The contexts outlive the reads, which hold timers of theirs while a read is under way.
  asio::io_context ctx, other;
  SharedRead<int, std::string> reads;
  Meanwhile meanwhile(reads, other);
  FailedStart out;
  auto answer = [&]<class Run>(std::string& got, const Run& run, asio::any_io_executor where) -> asio::awaitable<void> {
    try {
      got = *co_await reads.get(1, run, where);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
  };
  int moves = 0;
  const RunThatFailsToMove failing(&moves, failure.fails_at, &meanwhile);
  asio::any_io_executor where;
  if (failure.refused) where = Refusing<asio::io_context::executor_type>{ctx.get_executor(), &meanwhile};
  asio::co_spawn(ctx, answer(out.mine, failing, where), asio::detached);
  ctx.run_for(2s);
  if (meanwhile.asked()) out.theirs = meanwhile.got();

  std::atomic<int> runs = 0;
  auto next = [&runs] { return quick_read(runs, "next"); };
  asio::co_spawn(ctx, answer(out.next, next, {}), asio::detached);
  ctx.restart();
  ctx.run_for(2s);
  out.next_runs = runs;
  return out;
}

// A read that fails before it starts ends with that failure, for the answer that began it and
// for those that joined it meanwhile, and the next answer of its key reads afresh.
TEST(SharedRead, AReadThatCannotStartFailsForAllWhoJoinedItAndTheNextReadsAfresh) {
  // An answer that asks while the executor refuses the read has joined it.
  const FailedStart refused = start_failing({.refused = true});
  EXPECT_EQ(refused.mine, not_started);
  EXPECT_EQ(refused.theirs, not_started);
  EXPECT_EQ(refused.next, "next");
  EXPECT_EQ(refused.next_runs, 1);

  // Each copy and move of the read fails in turn, until none is left to fail; an answer that
  // asks then has joined the read when it was published already, else it reads on its own.
  bool failed_after_publishing = false;
  for (int fails_at = 1;; ++fails_at) {
    ASSERT_LT(fails_at, 20) << "the read never ran";
    SCOPED_TRACE("copy or move " + std::to_string(fails_at) + " throws");
    const FailedStart failed = start_failing({.fails_at = fails_at});
    if (failed.mine == "mine") break;
    EXPECT_EQ(failed.mine, not_started);
    ASSERT_TRUE(failed.theirs) << "the answer that asked meanwhile still waits";
    if (*failed.theirs == not_started)
      failed_after_publishing = true;
    else
      EXPECT_EQ(*failed.theirs, "theirs");
    EXPECT_EQ(failed.next, "next");
    EXPECT_EQ(failed.next_runs, 1);
  }
  EXPECT_TRUE(failed_after_publishing);
}

// A read that waits until the test opens `gate`, then gives how many reads had begun by its own
// start, so that answers that share a read get the same text and the others another.
asio::awaitable<std::string> gated_read(asio::steady_timer& gate, int& runs) {
  const int n = ++runs;
  co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return "read " + std::to_string(n);
}

// What the intake does with its lock at a step of the test.
using IntakeStep = void (*)(FifoLock&, FifoLock::Guard&);
void nothing(FifoLock&, FifoLock::Guard&) {}
void take(FifoLock& lock, FifoLock::Guard& held) { held = lock.try_acquire(); }
void take_and_release(FifoLock& lock, FifoLock::Guard&) { lock.try_acquire().release(); }

// Two answers of the same key ask in turn, the first read still under way when the second
// asks: they share it only when the intake's lock was free at both and taken by nobody
// between; while the lock is held, a write may be under way, so each reads alone.
TEST(ReadSinceIntake, SharesOnlyAReadBegunWithTheLockFreeAndNoTurnSince) {
  struct Case {
    const char* name;
    IntakeStep before_first, before_second;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lock free at both: one read", nothing, nothing, {"read 1", "read 1"}},
      {"a turn in between: a read each", nothing, take_and_release, {"read 1", "read 2"}},
      {"lock taken in between: the second reads alone", nothing, take, {"read 1", "read 2"}},
      {"lock held at both: each reads alone", take, nothing, {"read 1", "read 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FifoLock intake;
    FifoLock::Guard held;
    SharedRead<api::read::SinceIntake<int>, std::string> reads;
    asio::io_context ctx;
    asio::steady_timer gate(ctx, std::chrono::steady_clock::time_point::max());
    int runs = 0;
    std::vector<std::string> got(2);
    auto answer = [&](std::string& out) -> asio::awaitable<void> {
      auto run = [&] { return gated_read(gate, runs); };
      out = *co_await api::read::read_since_intake(reads, intake, 7, run);
    };
    c.before_first(intake, held);
    asio::co_spawn(ctx, answer(got[0]), asio::detached);
    ctx.poll();
    c.before_second(intake, held);
    asio::co_spawn(ctx, answer(got[1]), asio::detached);
    ctx.poll();
    gate.cancel();
    ctx.run();
    EXPECT_EQ(got, c.want);
  }
}

// A read that enough answers shared is read again as it ends, with no answer waiting for it
// yet, so that an answer asking next shares it; not when fewer shared it, when it failed, or
// when the intake has taken a turn since it began (or holds its lock as it ends).
TEST(ReadSinceIntake, AReadManyAnswersSharedIsReadAgainAsItEnds) {
  using Reads = SharedRead<api::read::SinceIntake<int>, std::string>;
  constexpr int many = static_cast<int>(Reads::read_again_after);
  struct Case {
    const char* name;
    int answers;
    bool fails;
    IntakeStep during_read;
    int reads_as_it_ends;     // the reads begun by the time the first read's answers have it
    std::string next_answer;  // of an answer that asks once they have
  };
  const Case cases[] = {
      {"shared by many: read again", many, false, nothing, 2, "read 2"},
      {"a turn meanwhile: not read again", many, false, take_and_release, 1, "read 2"},
      {"shared by fewer: not read again", many - 1, false, nothing, 1, "read 2"},
      {"failed: not read again", many, true, nothing, 1, "read 2"},
      {"lock held as it ends: not read again", many, false, take, 1, "read 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FifoLock intake;
    FifoLock::Guard held;
    Reads reads;
    asio::io_context ctx;
    asio::steady_timer gate(ctx, std::chrono::steady_clock::time_point::max());
    int runs = 0;
    bool fail = c.fails;
    auto run = [&]() -> asio::awaitable<std::string> {
      std::string text = co_await gated_read(gate, runs);
      if (std::exchange(fail, false)) throw std::runtime_error("read failed");
      co_return text;
    };
    std::vector<std::string> got(c.answers);
    auto answer = [&](std::string& out) -> asio::awaitable<void> {
      try {
        out = *co_await api::read::read_since_intake(reads, intake, 7, run);
      } catch (const std::runtime_error& e) {
        out = e.what();
      }
    };
    for (std::string& out : got) asio::co_spawn(ctx, answer(out), asio::detached);
    ctx.poll();
    c.during_read(intake, held);
    gate.cancel();
    ctx.poll();
    EXPECT_EQ(runs, c.reads_as_it_ends);
    EXPECT_EQ(got, std::vector<std::string>(c.answers, c.fails ? "read failed" : "read 1"));

    held.release();
    std::string next;
    ctx.restart();  // out of work when nothing was read again
    asio::co_spawn(ctx, answer(next), asio::detached);
    ctx.poll();
    gate.cancel();
    ctx.run();
    EXPECT_EQ(next, c.next_answer);
    EXPECT_EQ(runs, 2);  // the answer asking alone is not read again
  }
}

// Time that only the test moves on: a timer's function is posted to its executor, in order of
// their times, when the test moves the time to or past it.
struct TestTime {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  struct Pending {
    time_point due;
    asio::any_io_executor ex;
    std::function<void()> f;  // emptied when the timer goes
  };
  static time_point& current() {
    static time_point t{};
    return t;
  }
  static std::vector<std::shared_ptr<Pending>>& pending() {
    static std::vector<std::shared_ptr<Pending>> p;
    return p;
  }
  static time_point now() { return current(); }
  static void reset() {
    current() = {};
    pending().clear();
  }
  // Moves the time to `to` (from the start), posting the timers due by then.
  static void move_to(duration to) {
    current() = time_point{} + to;
    auto& p = pending();
    std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    while (!p.empty() && p.front()->due <= current()) {
      std::shared_ptr<Pending> due = p.front();
      p.erase(p.begin());
      asio::post(due->ex, [due] {
        if (due->f) std::exchange(due->f, nullptr)();
      });
    }
  }
  class Timer {
   public:
    template <class F>
    Timer(const asio::any_io_executor& ex, duration d, F f)
        : pending_(std::make_shared<Pending>(Pending{current() + d, ex, std::move(f)})) {
      pending().push_back(pending_);
    }
    ~Timer() { pending_->f = nullptr; }

   private:
    std::shared_ptr<Pending> pending_;
  };
};

// Reads shared as read_since_intake shares them, each answered by the database and then
// decoded when the test opens its gates: read n gives "read n". Their time is TestTime's,
// from 0.
struct GatedReads {
  using Reads = SharedRead<api::read::SinceIntake<int>, std::string, TestTime>;
  explicit GatedReads(int reads) {
    TestTime::reset();
    for (int i = 0; i < reads; ++i) {
      answering.push_back(gate());
      decoding.push_back(gate());
    }
  }
  // Opened for good: the waits after it end at once too.
  static void open(std::unique_ptr<asio::steady_timer>& g) {
    g->expires_at(std::chrono::steady_clock::time_point::min());
  }
  // An answer into each of `outs`, begun on the context.
  void ask(std::vector<std::string>& outs) {
    for (std::string& out : outs) asio::co_spawn(ctx, answer(out), asio::detached);
  }
  // The answer of one more request, once every gate is open and every read has ended.
  std::string last_answer() {
    std::string out;
    ctx.restart();  // out of work when no read is under way
    asio::co_spawn(ctx, answer(out), asio::detached);
    ctx.poll();
    for (auto& g : answering) open(g);
    for (auto& g : decoding) open(g);
    ctx.run();
    return out;
  }
  asio::awaitable<void> answer(std::string& out) {
    auto run = [this](const api::read::Answered& answered) -> asio::awaitable<std::string> {
      const int n = ++runs;
      co_await answering[n - 1]->async_wait(asio::as_tuple(asio::use_awaitable));
      answered();
      co_await decoding[n - 1]->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return "read " + std::to_string(n);
    };
    out = *co_await api::read::read_since_intake(reads, intake, 7, run);
  }

  FifoLock intake;
  Reads reads;  // outlives the context, whose coroutines refer to it
  asio::io_context ctx;
  // Per read: the database's answer, then the end of the decoding.
  std::vector<std::unique_ptr<asio::steady_timer>> answering, decoding;
  int runs = 0;

 private:
  std::unique_ptr<asio::steady_timer> gate() {
    return std::make_unique<asio::steady_timer>(ctx, std::chrono::steady_clock::time_point::max());
  }
};

// A read whose run says when the database has answered it is begun again then, while it still
// decodes: answers asking meanwhile share the first read, those asking once it has ended the
// read begun again. Should the read begun again end first, no one waits for it, and the next
// answer reads afresh rather than wait for a read that is over.
TEST(ReadSinceIntake, AReadIsBegunAgainOnceTheDatabaseHasAnsweredIt) {
  struct Case {
    const char* name;
    bool again_ends_first;
    std::string meanwhile, after;  // the answers asking while the first decodes, and after it
  };
  const Case cases[] = {
      {"the first ends first", false, "read 1", "read 2"},
      {"the read begun again ends first", true, "read 1", "read 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedReads t(3);
    std::vector<std::string> first(GatedReads::Reads::read_again_after);
    t.ask(first);
    t.ctx.poll();
    t.open(t.answering[0]);
    t.ctx.poll();
    EXPECT_EQ(t.runs, 2);  // begun again as soon as the first was answered
    t.open(t.answering[1]);
    std::string meanwhile;
    asio::co_spawn(t.ctx, t.answer(meanwhile), asio::detached);
    t.ctx.poll();
    if (c.again_ends_first) {
      t.open(t.decoding[1]);
      t.ctx.poll();
    }
    t.open(t.decoding[0]);
    t.ctx.poll();
    EXPECT_EQ(first, std::vector<std::string>(first.size(), "read 1"));
    EXPECT_EQ(meanwhile, c.meanwhile);
    EXPECT_EQ(t.last_answer(), c.after);
  }
}

// A read begun again after one that took a while to be answered is begun again itself halfway
// through that time, so that the database reads the next one while it still reads this one:
// also when the answers of the read before have yet to come back to it, but not after a quick
// read. The read begun halfway is shared by the answers asking once the one before it has ended.
TEST(ReadSinceIntake, AReadBegunAgainAfterASlowOneIsBegunAgainHalfwayThroughIt) {
  constexpr int many = static_cast<int>(GatedReads::Reads::read_again_after);
  constexpr auto slow = GatedReads::Reads::halfway_from;
  struct Case {
    const char* name;
    TestTime::duration first_took;
    int waiting;  // answers that join the read begun again
    int reads_halfway;
    std::string next_answer;  // of an answer asking once the read begun again has ended
  };
  const Case cases[] = {
      {"slow, many waiting: begun again halfway", slow, many, 3, "read 3"},
      {"slow, none back yet: begun again halfway", slow, 0, 3, "read 3"},
      {"just below slow: not", slow - 1ns, many, 2, "read 3"},
      {"quick: not", 0ms, many, 2, "read 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedReads t(4);
    std::vector<std::string> first(many), second(c.waiting);
    t.ask(first);
    t.ctx.poll();
    // The first read is answered, and so begun again, once it has taken first_took.
    TestTime::move_to(c.first_took);
    t.open(t.answering[0]);
    t.ctx.poll();
    ASSERT_EQ(t.runs, 2);
    t.open(t.decoding[0]);
    t.ctx.poll();
    t.ask(second);
    t.ctx.poll();
    // Just before the second read's halfway nothing is begun; at it, the third is, unless the
    // first was quick. The second is not answered meanwhile.
    TestTime::move_to(c.first_took + c.first_took / 2 - 1ns);
    t.ctx.poll();
    EXPECT_EQ(t.runs, 2);
    TestTime::move_to(c.first_took + c.first_took / 2);
    t.ctx.poll();
    EXPECT_EQ(t.runs, c.reads_halfway);
    t.open(t.answering[1]);
    t.open(t.decoding[1]);
    t.ctx.poll();
    EXPECT_EQ(first, std::vector<std::string>(first.size(), "read 1"));
    EXPECT_EQ(second, std::vector<std::string>(second.size(), "read 2"));
    EXPECT_EQ(t.last_answer(), c.next_answer);
  }
}

// Reads begun halfway one after another follow the database's pace: each is begun halfway
// through the time the latest answered read took, not the time of the read the chain began
// with. The chain ends once a read and the one before it have had no answers.
TEST(ReadSinceIntake, ReadsBegunHalfwayFollowTheTimeOfTheLatestAnsweredRead) {
  constexpr int many = static_cast<int>(GatedReads::Reads::read_again_after);
  struct Case {
    const char* name;
    int answers;  // to the second read and to the third
    int reads;    // begun by the time the fourth is halfway through
  };
  const Case cases[] = {
      {"answered: a fifth begun halfway through the fourth", many, 5},
      {"no answers: none after the third", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedReads t(5);
    t.open(t.decoding[0]);
    t.open(t.decoding[1]);
    std::vector<std::string> first(many), second(c.answers), third(c.answers);
    // The first is answered in 800 ms, the second (begun then) in 520 ms: the third, begun
    // halfway through the second at 1200 ms, is halfway through at 1600 ms and begins the
    // fourth, which is halfway through at 1860 ms (half of 520), not at 2000 (half of 800).
    auto at = [&t](std::chrono::milliseconds ms) {
      TestTime::move_to(ms);
      t.ctx.poll();
    };
    t.ask(first);
    at(0ms);
    TestTime::move_to(800ms);
    t.open(t.answering[0]);
    at(800ms);
    t.ask(second);
    at(1000ms);
    at(1200ms);
    EXPECT_EQ(t.runs, 3);
    TestTime::move_to(1320ms);
    t.open(t.answering[1]);
    at(1320ms);
    t.ask(third);
    at(1400ms);
    at(1600ms);
    at(1859ms);
    EXPECT_EQ(t.runs, c.reads - (c.reads > 4 ? 1 : 0));
    at(1860ms);
    EXPECT_EQ(t.runs, c.reads);
    EXPECT_EQ(first, std::vector<std::string>(first.size(), "read 1"));
    EXPECT_EQ(second, std::vector<std::string>(second.size(), "read 2"));
    t.last_answer();
    EXPECT_EQ(third, std::vector<std::string>(third.size(), "read 3"));
  }
}

// Two server states' shared reads, their intakes at the same turns: each state's answers share
// the read of their own state, never the other's, for the same query.
TEST(ReadsUnderWay, EachStateAnswersFromItsOwnRead) {
  struct State {
    api::ReadsUnderWay reads;
    FifoLock intake;
    std::string rows;
    int runs = 0;
  };
  State states[2];
  states[0].rows = R"([{"name":"Ann"}])";
  states[1].rows = R"([{"name":"Bo"}])";
  asio::io_context ctx;
  asio::steady_timer gate(ctx, std::chrono::steady_clock::time_point::max());
  auto read = [&gate](State& s) -> asio::awaitable<http::Outcome> {
    ++s.runs;
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return http::json(s.rows);
  };
  std::vector<std::string> got(4);
  auto answer = [&](State& s, std::string& out) -> asio::awaitable<void> {
    auto run = [&] { return read(s); };
    http::Outcome outcome = co_await api::read::shared_answer(s.reads.drivers, s.intake, "page=1", run);
    out = std::get<http::Response>(outcome).body().view();
  };
  for (int i = 0; i < 4; ++i) asio::co_spawn(ctx, answer(states[i % 2], got[i]), asio::detached);
  ctx.poll();
  gate.cancel();
  ctx.run();
  EXPECT_EQ(states[0].runs, 1);
  EXPECT_EQ(states[1].runs, 1);
  EXPECT_EQ(got, (std::vector<std::string>{states[0].rows, states[1].rows, states[0].rows, states[1].rows}));
}

}  // namespace
