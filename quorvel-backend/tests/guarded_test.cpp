#include "guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
using First = guarded::Mutex<int, 1>;
using Second = guarded::RwLock<std::string, 2>;
using Third = guarded::Mutex<std::vector<int>, 3>;
}  // namespace

TEST(Guarded, CopiesShareTheValue) {
  First a(1);
  First b = a;
  b.set(7);
  EXPECT_EQ(a.get(), 7);

  Second s("x");
  Second t = s;
  t.write([](std::string& v) { v += "y"; });
  EXPECT_EQ(s.get(), "xy");
  EXPECT_EQ(s.read([](const std::string& v) { return v.size(); }), 2u);
}

// What a reader made of the value under one version stands while the version does: reads
// leave it, every write (through a copy too) moves it on, and a write seen by a reader on
// another thread is a moved version there.
TEST(Guarded, VersionMovesWithEveryWriteAndOnlyThen) {
  Second s("x");
  const std::uint64_t at_start = s.version();
  s.get();
  s.read([](const std::string&) {});
  EXPECT_EQ(s.version(), at_start);
  Second copy = s;
  copy.set("y");
  EXPECT_EQ(s.version(), at_start + 1);
  s.write([](std::string&) {});
  EXPECT_EQ(copy.version(), at_start + 2);

  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) s.set(std::to_string(i));
    stop = true;
  });
  // Under the read lock the version names the value: one seen again is the same value.
  std::uint64_t seen = 0;
  std::string value;
  while (!stop) {
    s.read([&](const std::string& v) {
      if (s.version() == seen) {
        EXPECT_EQ(v, value);
      }
      seen = s.version();
      value = v;
    });
  }
  writer.join();
  EXPECT_EQ(s.version(), at_start + 2 + 2000);
}

TEST(Guarded, ChangesUnderTheLockAreNotLost) {
  Third laps;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([laps] {
      for (int i = 0; i < 1000; ++i) laps.with([&](std::vector<int>& v) { v.push_back(i); });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(laps.get().size(), 4000u);
}

TEST(Guarded, LocksNestInRankOrder) {
  First track(3);
  Second event("e");
  Third state;
  // The two nested uses: a lower rank held while a higher one is taken.
  track.with([&](int& id) { event.write([&](std::string& e) { e += std::to_string(id); }); });
  event.read(
      [&](const std::string& e) { state.with([&](std::vector<int>& v) { v.push_back(static_cast<int>(e.size())); }); });
  EXPECT_EQ(event.get(), "e3");
  EXPECT_EQ(state.get(), std::vector<int>{2});
  // One after another, in any order, is fine too.
  state.get();
  track.get();
}

#ifndef NDEBUG
TEST(GuardedDeathTest, TakingAnEarlierLockWhileHoldingALaterOneAborts) {
  First track(3);
  Second event("e");
  EXPECT_DEATH(event.read([&](const std::string&) { return track.get(); }), "out of order");
  EXPECT_DEATH(track.with([&](int&) { return track.get(); }), "out of order");
}
#endif
