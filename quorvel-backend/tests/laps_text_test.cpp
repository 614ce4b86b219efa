// The live laps' text: its chunks against the list written at once, as laps are appended
// across chunk boundaries, the list emptied and replaced, and read while it changes.

#include "app_state.hpp"
#include "laps_text.hpp"

#include <json/writer.hpp>
#include <orm/orm.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvel_db::entity::laps::Model;

// n laps whose texts differ in length (up to 5 sectors), so that chunks end at varied places.
std::vector<Model> race(int n) {
  std::vector<Model> out;
  for (int i = 0; i < n; ++i) {
    std::vector<std::int32_t> sectors(static_cast<std::size_t>(i % 6), 10000 + i);
    out.push_back(Model{1700000000000, static_cast<std::int16_t>(i / 40 + 1), static_cast<std::int16_t>(i % 40 + 1),
                        sectors, 30000 + i});
  }
  return out;
}

// The list written at once, as an array.
std::string written_at_once(const std::vector<Model>& laps) {
  std::string out;
  json::writer w(out);
  w.begin_array();
  for (const auto& lap : laps) orm::write_json(w, lap);
  w.end_array();
  return out;
}

std::string array_of(const LapsText& text) {
  std::string out = "[";
  for (const auto& c : text.chunks()) out += *c;
  return out + "]";
}

std::vector<std::string> chunk_texts(const LapsText& text) {
  std::vector<std::string> out;
  for (const auto& c : text.chunks()) out.push_back(*c);
  return out;
}

// How many laps of race() fill the first chunk: the next one would not fit.
int first_chunk_laps() {
  const auto laps = race(1000);
  std::size_t bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    bytes += orm::to_json(laps[static_cast<std::size_t>(i)]).size() + (i > 0 ? 1 : 0);
    if (bytes > LapsText::chunk_size) return i;
  }
  return 1000;
}

TEST(LapsText, BuiltOrAppendedItIsTheListWrittenAtOnceInBoundedChunks) {
  const int k = first_chunk_laps();
  ASSERT_LT(k, 1000);
  for (int n : {0, 1, 2, k - 1, k, k + 1, 2 * k + 1, 5000}) {
    const auto laps = race(n);
    const LapsText built(laps);
    LapsText appended;
    for (const auto& lap : laps) appended = appended.appended(lap);
    const std::string whole = written_at_once(laps);
    EXPECT_EQ(array_of(built), whole) << n;
    EXPECT_EQ(built.size() + 2, whole.size()) << n;
    EXPECT_EQ(array_of(appended), whole) << n;
    EXPECT_EQ(appended.size(), built.size()) << n;
    EXPECT_EQ(chunk_texts(appended), chunk_texts(built)) << n;
    for (const auto& c : built.chunks()) {
      EXPECT_FALSE(c->empty()) << n;
      EXPECT_LE(c->size(), LapsText::chunk_size) << n;
    }
  }
  // A race of 5000 laps goes out well within one write's 64 buffers.
  EXPECT_LE(LapsText(race(5000)).chunks().size(), 24u);
  // A lap longer than a chunk is a chunk of its own.
  auto long_lap = race(3);
  long_lap[1].sector_times.assign(LapsText::chunk_size / 4, 123456);
  const LapsText with_long(long_lap);
  EXPECT_EQ(with_long.chunks().size(), 3u);
  EXPECT_EQ(array_of(with_long), written_at_once(long_lap));
}

TEST(LapsText, AppendingLeavesTheTextBeforeAsItWasAndSharesItsFullChunks) {
  const auto laps = race(2 * first_chunk_laps() + 2);
  LapsText text;
  for (std::size_t i = 0; i < laps.size(); ++i) {
    const LapsText next = text.appended(laps[i]);
    const std::vector<Model> before(laps.begin(), laps.begin() + static_cast<std::ptrdiff_t>(i));
    ASSERT_EQ(array_of(text), written_at_once(before)) << i;
    // Only the last chunk is new: either the grown copy of the last one, or one of its own.
    ASSERT_GE(next.chunks().size(), text.chunks().size()) << i;
    ASSERT_LE(next.chunks().size(), text.chunks().size() + 1) << i;
    const std::size_t kept = text.chunks().empty() ? 0 : text.chunks().size() - 1;
    for (std::size_t c = 0; c < kept; ++c) ASSERT_EQ(next.chunks()[c], text.chunks()[c]) << i;
    text = next;
  }
}

TEST(LiveLaps, EveryChangePublishesTheTextOfTheListAndCopiesShareIt) {
  const int k = first_chunk_laps();
  const auto laps = race(k + 50);
  const std::vector<Model> first(laps.begin(), laps.begin() + k - 5);
  LiveLaps live(first);
  EXPECT_EQ(array_of(*live.text()), written_at_once(first));

  const auto before = live.text();
  LiveLaps copy = live;
  for (std::size_t i = first.size(); i < laps.size(); ++i) copy.append(laps[i]);  // across a chunk boundary
  EXPECT_EQ(live.get(), laps);
  EXPECT_EQ(live.text()->chunks().size(), 2u);
  EXPECT_EQ(array_of(*live.text()), written_at_once(laps));
  EXPECT_EQ(array_of(*before), written_at_once(first));

  // A new event empties the list; its first lap starts the text again.
  live.set({});
  EXPECT_TRUE(live.get().empty());
  EXPECT_EQ(array_of(*copy.text()), "[]");
  EXPECT_EQ(copy.text()->size(), 0u);
  live.append(laps[7]);
  EXPECT_EQ(array_of(*copy.text()), written_at_once({laps[7]}));
  EXPECT_EQ(copy.with([](const std::vector<Model>& rows) { return rows.size(); }), 1u);
}

TEST(LiveLaps, ReadersWhileLapsAreAppendedSeeTheTextOfAWholePrefix) {
  const auto laps = race(1500);
  std::vector<std::string> prefixes;  // by size of the text
  {
    std::string text;
    prefixes.push_back("[]");
    for (std::size_t i = 0; i < laps.size(); ++i) {
      if (i) text += ',';
      text += orm::to_json(laps[i]);
      prefixes.push_back("[" + text + "]");
    }
  }
  LiveLaps live;
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0, seen = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::size_t last = 0;
      while (!done.load()) {
        const auto text = live.text();
        const std::string got = array_of(*text);
        const std::size_t n = static_cast<std::size_t>(std::count(got.begin(), got.end(), '{'));
        if (n < last || n >= prefixes.size() || got != prefixes[n]) ++bad;
        last = n;
        ++seen;
      }
    });
  }
  while (seen.load() < 3) std::this_thread::yield();  // the readers are reading
  for (const auto& lap : laps) live.append(lap);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(array_of(*live.text()), prefixes.back());
}

}  // namespace
