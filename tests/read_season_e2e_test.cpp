// The season (/api/v2/season) and its standings (/api/v2/season/standings) through the real
// server and curl: against the seeded database of read_e2e.hpp, then standings answers that
// share a season read under way until the intake writes.

#include "read_e2e.hpp"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace read_e2e;

std::string standing(std::int16_t drv, int rank, int points, const std::vector<std::int64_t>& races) {
  return "{\"driver\":" + std::to_string(drv) + ",\"rank\":" + std::to_string(rank) +
         ",\"points\":" + std::to_string(points) + ",\"races\":" + list(races) + "}";
}

TEST_F(ReadApi, SeasonsAndStandings) {
  const std::vector<std::string> season5 = {standing(3, 1, 43, {E1, E2, E3}), standing(5, 2, 41, {E1, E2, E3}),
                                            standing(4, 3, 25, {E1, E3}),     standing(9, 4, 25, {E2, E3}),
                                            standing(10, 5, 25, {E3}),        standing(11, 6, 18, {E3}),
                                            standing(12, 7, 15, {E3}),        standing(13, 8, 12, {E3})};
  check({
      ok("/api/v2/season", R"({"id":5,"title":"Five","start_date":5000,"end_date":6000})"),
      ok("/api/v2/season?id=2", R"({"id":2,"title":"2025","start_date":3000,"end_date":null})"),
      ok("/api/v2/season?id=3", "null"),
      rejected("/api/v2/season?id=", "id: cannot parse integer from empty string"),
      rejected("/api/v2/season?id=1&id=1", "duplicate field `id`"),

      ok("/api/v2/season/standings", array(season5)),
      ok("/api/v2/season/standings?id=5", array(season5)),
      ok("/api/v2/season/standings?id=", array(season5)),
      ok("/api/v2/season/standings?driver=", array(season5)),
      ok("/api/v2/season/standings?driver=9&driver=5", array({season5[1], season5[3]})),
      ok("/api/v2/season/standings?driver=3&driver=3", array({season5[0]})),
      // Listed without a lap in the season: after everyone who has one.
      ok("/api/v2/season/standings?driver=8&driver=13", array({season5[7], standing(8, 9, 0, {})})),
      ok("/api/v2/season/standings?id=1", array({standing(3, 1, 25, {E0})})),
      ok("/api/v2/season/standings?id=2", "[]"),
      ok("/api/v2/season/standings?id=3", "[]"),
      ok("/api/v2/season/standings?id=3&driver=4", array({standing(4, 1, 0, {})})),
      rejected("/api/v2/season/standings?id=1&id=2", "duplicate field `id`"),
      rejected("/api/v2/season/standings?driver=x", "driver: invalid digit found in string"),
      rejected("/api/v2/season/standings?id=40000", "id: number too large to fit in target type"),
  });
}

// Standings answers that begin while a read of the same season is under way, with the intake
// having written nothing meanwhile, share that read: held up by a lock on the seasons table, a
// dozen answers (listing drivers or not) keep one connection waiting, not one each. A lap the
// intake stores begins a read of its own for the answers after it; once the lock goes, each
// answer is what a request of its own gets.
TEST(ReadApiLive, StandingsAnswersShareASeasonReadUntilTheIntakeWrites) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database);
  cluster.run(database, "INSERT INTO seasons (title, start_date, end_date) VALUES ('Open', 0, NULL)");
  ASSERT_TRUE(start_race()) << server->stderr_text();
  ASSERT_EQ(post_first_lap(21, 3000), 200) << server->stderr_text();

  auto expect_waiting = [&](int n) { EXPECT_EQ(backends_waiting_on_a_lock(database, n), n); };
  const std::vector<std::string> targets = {"/api/v2/season/standings", "/api/v2/season/standings?driver=22&driver=99"};
  constexpr int answers = 12;
  std::vector<HttpAnswer> got(2 * answers);
  std::vector<std::thread> threads;
  auto ask = [&](int from) {
    for (int i = from; i < from + answers; ++i)
      threads.emplace_back([&got, &targets, i] { got[i] = http_request(targets[i % 2]); });
  };

  cluster.run(database, "BEGIN; LOCK TABLE seasons IN ACCESS EXCLUSIVE MODE");
  ask(0);
  expect_waiting(1);
  ASSERT_EQ(post_first_lap(22, 2900), 200) << server->stderr_text();
  ask(answers);
  expect_waiting(2);
  cluster.run(database, "COMMIT");
  for (auto& t : threads) t.join();

  const std::string all = R"([{"driver":22,"rank":1,"points":25,"races":[1900000001000]},)"
                          R"({"driver":21,"rank":2,"points":18,"races":[1900000001000]}])";
  const std::string listed = R"([{"driver":22,"rank":1,"points":25,"races":[1900000001000]},)"
                             R"({"driver":99,"rank":3,"points":0,"races":[]}])";
  for (const std::string& target : targets) EXPECT_EQ(http_request(target).body, target == targets[0] ? all : listed);
  for (int i = 0; i < 2 * answers; ++i) {
    EXPECT_EQ(got[i].status, 200) << i;
    EXPECT_EQ(got[i].body, i % 2 ? listed : all) << i;
  }
  EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
