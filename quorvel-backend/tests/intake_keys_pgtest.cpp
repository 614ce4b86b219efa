// Event starts and status changes that the tables' keys refuse, on tables that an older
// build created and the migrations kept: their keys carry PostgreSQL's own names, and the
// refusals are answered as on tables this server created.

#include "api/events/post.hpp"
#include "drive.hpp"
#include "test_state.hpp"

#include <quorvel_db/migration/migrator.hpp>
#include <testsupport/legacy_tables.hpp>
#include <testsupport/pg_cluster.hpp>

#include <json/json.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>

namespace asio = boost::asio;

namespace {

// The older build's base tables (keys named by PostgreSQL), with one track and one event.
const std::string legacy_sql = std::string(testsupport::legacy_tables_sql) + R"(
INSERT INTO tracks (id, name) VALUES (1, 'Oval');
INSERT INTO events (id, alias, type, track_id) VALUES (1700000000000, 'Race 1', 'race', 1);
)";

// Status and body of a post through the intake, 0 when it ended without an answer.
std::pair<unsigned, std::string> post(asio::io_context& ioc, const AppState& state, const std::string& body) {
  auto envelope = json::decode<api::events::Envelope>(body);
  if (!envelope) throw std::runtime_error("the test's envelope does not decode");
  http::Outcome out = drive(ioc, api::events::post(state, std::move(*envelope)));
  auto* res = std::get_if<http::Response>(&out);
  if (!res) return {0, ""};
  return {res->result_int(), std::string(res->body().view())};
}

std::pair<unsigned, std::string> start(asio::io_context& ioc, const AppState& state, std::int64_t id, int track) {
  return post(ioc, state,
              R"({"time":1,"event_type":"event.start","event_data":{"type":"race","track":{"id":)" +
                  std::to_string(track) + R"(,"name":"T"},"event_id":)" + std::to_string(id) + "}}");
}

class LegacyKeysTest : public testsupport::PgTest {};

TEST_F(LegacyKeysTest, RefusedStartsAndStatusChangesAreAnswered) {
  run(legacy_sql);
  asio::io_context ioc;
  pg::Pool pool = drive(ioc, pg::Pool::create(ioc.get_executor(), params()));
  auto migrated = drive(ioc, quorvel_db::migration::Migrator::up(pool));
  ASSERT_TRUE(migrated) << migrated.error().message();
  ASSERT_EQ(run("SELECT conname FROM pg_constraint WHERE conrelid = 'events'::regclass ORDER BY 1"),
            (testsupport::Rows{{"events_pkey"}, {"events_season_id_fkey"}, {"events_track_id_fkey"}}));
  const AppState state = test_state(pool, ioc, 1);

  EXPECT_EQ(start(ioc, state, 1700000000000, 1), (std::pair<unsigned, std::string>{409, "Event already stored"}));
  EXPECT_EQ(start(ioc, state, 5, 9), (std::pair<unsigned, std::string>{409, "Track not stored"}));
  EXPECT_EQ(run("SELECT count(*) FROM events"), (testsupport::Rows{{"1"}}));
  EXPECT_EQ(start(ioc, state, 5, 1), (std::pair<unsigned, std::string>{200, ""}));
  EXPECT_EQ(run("SELECT id, track_id FROM events ORDER BY id"),
            (testsupport::Rows{{"5", "1"}, {"1700000000000", "1"}}));

  // A status row of event 5 at an instant that holds one already.
  ASSERT_EQ(run("SELECT conname FROM pg_constraint WHERE conrelid = 'event_state_history'::regclass AND contype = 'p'"),
            (testsupport::Rows{{"event_state_history_pkey"}}));
  const std::string change = R"({"time":10,"event_type":"event.change_status","event_data":{"new":"running","event_id":5}})";
  EXPECT_EQ(post(ioc, state, change), (std::pair<unsigned, std::string>{200, ""}));
  EXPECT_EQ(post(ioc, state, change), (std::pair<unsigned, std::string>{409, "Status change already stored"}));
  EXPECT_EQ(run("SELECT event_id, time, new FROM event_state_history"), (testsupport::Rows{{"5", "10", "running"}}));
}

}  // namespace
