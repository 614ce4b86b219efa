// Two server states in one process, each on a database of its own and with the same counts (no
// post taken, no track stored, the live values written as often): each answers from its own
// rows and live values, also when the two ask at once and share a thread.

#include "api/routes.hpp"
#include "drive.hpp"
#include "fake_context.hpp"
#include "test_state.hpp"

#include <quorvel_db/migration/migrator.hpp>
#include <testsupport/pg_cluster.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

namespace entity = quorvel_db::entity;

namespace asio = boost::asio;

namespace {

// What tells the two states' rows apart, and the id of each one's event.
const std::array<std::string, 2> marks = {"Alpha", "Bravo"};
const std::array<std::int64_t, 2> event_ids = {10, 20};

// The rows of state i's database, each name with its mark.
std::string rows_sql(int i) {
  std::string sql = R"(
    INSERT INTO tracks (id, name) VALUES (1, 'Ring @');
    INSERT INTO drivers (id, name) VALUES (1, 'Driver @');
    INSERT INTO seasons (title, start_date) VALUES ('Season @', 0);
    INSERT INTO events (id, alias, type, track_id, driver_ids, season_id) VALUES (#, 'Race @', 'race', 1, '{1}', 1);
    INSERT INTO laps (event_id, lap, driver_id, sector_times, total_time) VALUES (#, 1, 1, '{4000,4100,4200}', 12300);
  )";
  for (std::size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, marks[i]);
  for (std::size_t at; (at = sql.find('#')) != std::string::npos;) sql.replace(at, 1, std::to_string(event_ids[i]));
  return sql;
}

std::string text_of(const http::Response& res) {
  if (!res.body().in_pieces()) return std::string(res.body().view());
  std::string out;
  for (const asio::const_buffer& piece : res.body().pieces())
    out.append(static_cast<const char*>(piece.data()), piece.size());
  return out;
}

asio::awaitable<void> answer(const http::Router& router, FakeContext& ctx, std::string& text) {
  http::Outcome out = co_await router.dispatch(ctx);
  const auto* res = std::get_if<http::Response>(&out);
  text = res ? std::to_string(res->result_int()) + " " + text_of(*res) : "no answer";
}

class TwoStatesTest : public testsupport::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    const std::array<std::string, 2> databases = {database(), cluster().create_database()};
    for (int i = 0; i < 2; ++i) {
      pg::Pool pool = drive(ioc_, pg::Pool::create(ioc_.get_executor(), cluster().params(databases[i])));
      auto migrated = drive(ioc_, quorvel_db::migration::Migrator::up(pool));
      ASSERT_TRUE(migrated) << migrated.error().message();
      cluster().run(databases[i], rows_sql(i));
      const AppState state = test_state(pool, ioc_, 1);
      const std::string& m = marks[i];
      state.current_event.set(
          entity::events::Model{event_ids[i], "Race " + m, "race", 1, std::vector<std::int16_t>{1}, std::int16_t{1}});
      entity::drivers::Model driver;
      driver.id = 1;
      driver.name = "Driver " + m;
      state.drivers_cache.set({driver});
      routers_.push_back(api::http_router(state).first);
    }
  }

  // The answers of both states to `target`, asked one after the other or both at once.
  std::array<std::string, 2> ask(const std::string& target, bool at_once) {
    std::array<std::string, 2> texts;
    std::deque<FakeContext> contexts;
    int left = 0;
    auto spawn = [&](int i) {
      ++left;
      asio::co_spawn(ioc_, answer(routers_[i], contexts.emplace_back(http::verb::get, target), texts[i]),
                     [&](std::exception_ptr) {
                       if (--left == 0) ioc_.stop();  // the pools' upkeep would keep run() going
                     });
    };
    auto run = [&] {
      ioc_.restart();
      ioc_.run();
    };
    for (int i = 0; i < 2; ++i) {
      spawn(i);
      if (!at_once) run();
    }
    if (at_once) run();
    return texts;
  }

  asio::io_context ioc_;
  std::vector<http::Router> routers_;
};

}  // namespace

// The live race's answer: the track from the state's database, the drivers and the event from
// its live values, each texts that answers share (a read under way, a thread's text).
TEST_F(TwoStatesTest, LiveRaceAnswersComeFromTheirOwnState) {
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "one after the other");
    const auto texts = ask("/api/v2/tv_data", at_once);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(texts[i].rfind("200 ", 0), 0u) << texts[i];
      for (const char* what : {"Ring ", "Driver ", "Race "})
        EXPECT_NE(texts[i].find(what + marks[i]), std::string::npos) << what << marks[i] << " missing: " << texts[i];
      EXPECT_EQ(texts[i].find(marks[1 - i]), std::string::npos) << texts[i];
    }
  }
}

// Answers that share a read of the same query under way: asked at once, each state's is what
// it answers alone.
TEST_F(TwoStatesTest, SharedReadsOfTheSameQueryStayWithinTheirState) {
  for (const char* target : {"/api/v2/drivers", "/api/v2/laps", "/api/v3/event?id=10", "/api/v2/season/standings"}) {
    SCOPED_TRACE(target);
    const auto alone = ask(target, false);
    EXPECT_NE(alone[0], alone[1]);
    EXPECT_EQ(alone[0].rfind("200 ", 0), 0u) << alone[0];
    EXPECT_EQ(ask(target, true), alone);
  }
}
