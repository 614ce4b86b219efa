// Answers of the laps page, of one event with its laps and of the drivers that share a read of
// the same query under way (api/read/shared_answer.hpp), through the real server and curl.

#include "read_e2e.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace read_e2e;

// Answers of the laps page, the event with its laps and the drivers that begin while a read
// of the same query is under way share it: held up by locks, five answers to each of four
// queries keep at most four connections waiting (reads on one thread may also go out on one
// connection, one behind the other). Each gets what a request of its own gets, and when
// the shared read fails, each fails as its own read would (one line each on standard error).
TEST(ReadApiLive, AnswersToOneQueryShareAReadUnderWay) {
  auto& cluster = testsupport::PgCluster::instance();
  const std::string database = cluster.create_database();
  auto server = start_server(database);
  ASSERT_TRUE(start_race()) << server->stderr_text();
  for (int driver : {21, 22}) ASSERT_EQ(post_first_lap(driver, 3000), 200) << server->stderr_text();

  const std::vector<std::string> targets = {"/api/v2/laps?event=1900000001000&limit=100",
                                            "/api/v2/laps?event=1900000001000&limit=1", "/api/v3/event?id=1900000001000",
                                            "/api/v2/drivers"};
  std::vector<HttpAnswer> alone;
  for (const std::string& t : targets) alone.push_back(http_request(t));
  for (const HttpAnswer& a : alone) ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(alone[0].body, alone[1].body);

  constexpr int each = 5;
  auto while_locked = [&](const std::string& then_sql) {
    cluster.run(database, "BEGIN; LOCK TABLE laps, events, drivers IN ACCESS EXCLUSIVE MODE");
    std::vector<HttpAnswer> got(targets.size() * each);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = http_request(targets[i % targets.size()]); });
    EXPECT_LE(backends_waiting_on_a_lock(database), static_cast<int>(targets.size()));
    cluster.run(database, then_sql);
    for (auto& t : threads) t.join();
    return got;
  };

  const std::vector<HttpAnswer> shared = while_locked("COMMIT");
  for (std::size_t i = 0; i < shared.size(); ++i) {
    EXPECT_EQ(shared[i].status, 200) << i;
    EXPECT_EQ(shared[i].body, alone[i % targets.size()].body) << i;
    EXPECT_EQ(shared[i].find_header("content-type"), alone[i % targets.size()].find_header("content-type")) << i;
  }

  // The laps' reads fail; the drivers' does not.
  const std::size_t err_before = server->stderr_text().size();
  const std::vector<HttpAnswer> failed = while_locked("ALTER TABLE laps RENAME COLUMN total_time TO away; COMMIT");
  for (std::size_t i = 0; i < failed.size(); ++i)
    EXPECT_EQ(failed[i].status, i % targets.size() == 3 ? 200 : 0) << i << failed[i].body;
  const std::string failure = "DB Query should not fail: Execution Error: ERROR:  column \"total_time\" does not exist";
  auto failures = [&] {
    int n = 0;
    const std::string err = server->stderr_text().substr(err_before);
    for (std::size_t at = err.find(failure); at != std::string::npos; at = err.find(failure, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 200 && failures() < 3 * each; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(failures(), 3 * each) << server->stderr_text().substr(err_before);

  cluster.run(database, "ALTER TABLE laps RENAME COLUMN away TO total_time");
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(http_request(targets[i]).body, alone[i].body) << i;
  EXPECT_EQ(server->wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
